#include "recognition/rollover.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "recognition/forced_end.h"
#include "recognition/hypothesis_fields.h"
#include "recognition/recognizer.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// The seconds before the limit in which a pause is taken.
constexpr std::int64_t PAUSE_SEARCH_MS = 6000;
// A word that ended this long before the audio stopped was heard to its end.
constexpr double HEARD_BEFORE_CUT_MS = 100.0;
// Two copies of a word this far apart are two words, not one split in two.
constexpr double WORD_GAP_MS = 100.0;

}  // namespace

std::int64_t pause_rollover_from_ms(std::int64_t limit_ms) {
  return std::max(limit_ms - PAUSE_SEARCH_MS, limit_ms / 2);
}

std::int64_t replay_origin_ms(double heard_in_full_until_ms, std::int64_t utterance_start_ms,
                              std::int64_t history_origin_ms, std::int64_t audio_ms) {
  const std::int64_t earliest = std::max(utterance_start_ms, history_origin_ms);
  if (!(heard_in_full_until_ms > static_cast<double>(earliest))) return earliest;
  const auto origin = FRAME_MS * static_cast<std::int64_t>(std::floor(heard_in_full_until_ms / FRAME_MS));
  return std::clamp(origin, earliest, audio_ms);
}

const Json& SpellRecognizer::_read_forced_final(bool finish_last, FinalLimits& limits) {
  // The partial hypothesis first: once the final result is read, the decoder's utterance is over.
  const std::vector<std::string> partial_words = split_words(string_at(lane_.partial(false), "partial"));
  const Json& final = lane_.final_result();
  const auto tokens = final.find("result");
  std::vector<std::string> final_words;
  if (tokens != final.end() && tokens->is_array()) {
    for (const Json& token : *tokens) final_words.push_back(string_at(token, "word"));
  }
  auto time_of = [&](std::size_t index, const char* key) {
    return static_cast<double>(lane_.origin_ms()) + 1000.0 * number_at((*tokens)[index], key);
  };
  auto end_of = [&](std::size_t count) {
    return count == 0 ? -std::numeric_limits<double>::infinity() : time_of(count - 1, "end");
  };
  CutTiming timing;
  while (timing.ended_before_cut < final_words.size() &&
         end_of(timing.ended_before_cut + 1) <= static_cast<double>(audio_ms_) - HEARD_BEFORE_CUT_MS) {
    ++timing.ended_before_cut;
  }
  timing.after_a_gap.assign(final_words.size(), false);
  for (std::size_t i = 1; i < final_words.size(); ++i) {
    timing.after_a_gap[i] = time_of(i, "start") - end_of(i) >= WORD_GAP_MS;
  }
  const std::size_t settled = words_heard_in_full(partial_words, final_words, false);
  const std::size_t heard = words_heard_in_full(partial_words, final_words, finish_last, timing);
  limits.through_ms = end_of(heard);
  if (heard > settled) limits.plain_floor_after_ms = end_of(settled);
  return final;
}

ResultBatch SpellRecognizer::_rollover(bool at_pause) {
  if (at_pause) {
    // Every word said so far has ended: the old decoder's final result holds them all.
    ResultBatch results = _consume(lane_.final_result(), true);
    _new_decoder(audio_ms_);
    return results;
  }
  FinalLimits limits;
  const Json& final = _read_forced_final(false, limits);
  const std::int64_t history_origin = audio_ms_ - FRAME_MS * static_cast<std::int64_t>(history_.size());
  // What ended before the kept audio cannot be heard again: it is taken as it is.
  limits.through_ms = std::max(limits.through_ms, static_cast<double>(history_origin));
  ResultBatch results = _consume(final, true, limits);
  const std::int64_t origin = replay_origin_ms(limits.through_ms, lane_.utterance_start_ms(), history_origin, audio_ms_);
  _new_decoder(origin);
  // The new decoder hears the audio since `origin` from the next feed on (_catch_up).
  for (auto i = static_cast<std::size_t>((origin - history_origin) / FRAME_MS); i < history_.size(); ++i) {
    lane_.queue(history_[i]);
  }
  return results;
}

}  // namespace voice
