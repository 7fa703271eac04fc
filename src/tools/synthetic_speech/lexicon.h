// The acoustic side shared by the model writer and the renderer: tone units
// placed at mel-bin centres, and the unit sequence of every lexicon word.
#pragma once

#include <string_view>
#include <vector>

#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::synthetic {

constexpr int MEL_BINS = 40;
constexpr int UNIT_COUNT = 6;
constexpr double MEL_LOW_HZ = 20.0;
constexpr double MEL_HIGH_HZ = 7600.0;  // 8000 Hz less the 400 of --high-freq=-400

// Units sit four bins apart, all below 4 kHz where the voice detector listens.
constexpr int unit_mel_bin(int unit) { return 8 + 4 * unit; }

// Centre frequency of a 0-based Kaldi mel bin.
double mel_bin_centre_hz(int bin);

struct LexiconEntry {
  std::string_view word;
  std::vector<int> units;
  // A word that differs only in the last unit; "~word" blends the two last
  // units, the rival's at rival_amplitude against the word's own. That balance
  // was measured with libvosk: the word still wins, with confidence 0.53-0.63.
  std::string_view rival{};
  double rival_amplitude = 0.0;
};

const std::vector<LexiconEntry>& lexicon(Lexicon kind = Lexicon::plain);
const LexiconEntry* find_entry(std::string_view word, Lexicon kind = Lexicon::plain);

}  // namespace voice::synthetic
