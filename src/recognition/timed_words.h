// The words of a normalized timed hypothesis as the recognizer counts them:
// each on the audio axis, and adjacent fireball halves that normalization left
// apart (they were not spoken together) joined into one "фаербол", as the
// untimed form always joins them. The raw and the timed path identify an
// occurrence by its place among the spell words, so both must count the same.
#pragma once

#include <string>
#include <vector>

#include "common/json_writer.h"

namespace voice {

struct TimedWord {
  std::string word;     // canonical spell word, or the heard word
  std::string variant;  // as heard ("recognized_variant"); a joined fireball keeps the prefix
  double start_ms = 0.0;
  double end_ms = 0.0;
  double confidence = 0.0;
  bool spell = false;

  double mid_ms() const { return (start_ms + end_ms) / 2.0; }
};

// `tokens` is the token list of a normalized hypothesis (Json null or an
// array); a token's times are seconds from `origin_ms`, a missing value 0.
std::vector<TimedWord> timed_words(const Json& tokens, double origin_ms);

}  // namespace voice
