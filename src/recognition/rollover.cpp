#include <cmath>
#include <vector>

#include "recognition/hypothesis_fields.h"
#include "recognition/recognizer.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// Words that ended less than this before the present are left to the new decoder.
constexpr std::int64_t SETTLED_MS = 1000;
// The new decoder starts at least this far back, so it decodes the unsettled last
// second with at least a second of audio before it.
constexpr std::int64_t MIN_REPLAY_MS = 2000;

std::string word_of(const Json& token) { return string_at(token, "word"); }

struct TokenSpan {
  std::string word;
  double start_ms;
  double end_ms;
  double mid_ms;
};

}  // namespace

ResultBatch SpellRecognizer::_rollover() {
  const Json hypothesis = normalize_hypothesis(_read_hypothesis(full_->final_result()), true);
  std::vector<TokenSpan> tokens;
  if (const auto list = hypothesis.find("result"); list != hypothesis.end() && list->is_array()) {
    tokens.reserve(list->size());
    for (const Json& token : *list) {
      if (!token.is_object()) continue;
      const double start = number_at(token, "start");
      const double end = number_at(token, "end");
      tokens.push_back({word_of(token), decoder_origin_ms_ + 1000.0 * start,
                        decoder_origin_ms_ + 1000.0 * end, decoder_origin_ms_ + 500.0 * (start + end)});
    }
  }

  const double cutoff = static_cast<double>(audio_ms_ - SETTLED_MS);
  ResultBatch results = _consume(hypothesis, true, cutoff);

  const std::int64_t history_origin = audio_ms_ - FRAME_MS * static_cast<std::int64_t>(history_.size());
  std::int64_t origin = history_origin;
  bool have_boundary = false;
  double latest_boundary = 0.0;
  for (const TokenSpan& token : tokens) {
    if (token.start_ms >= static_cast<double>(history_origin + FRAME_MS) &&
        token.start_ms <= static_cast<double>(audio_ms_ - MIN_REPLAY_MS) &&
        (!have_boundary || token.start_ms > latest_boundary)) {
      latest_boundary = token.start_ms;
      have_boundary = true;
    }
  }
  if (have_boundary) origin = FRAME_MS * static_cast<std::int64_t>(std::floor(latest_boundary / FRAME_MS));

  std::vector<std::string> replay_words;
  for (const TokenSpan& token : tokens) {
    if (is_spell_word(token.word) && token.end_ms > static_cast<double>(origin) && token.mid_ms <= committed_ms_) {
      replay_words.push_back(token.word);
    }
  }

  _new_decoder(origin);
  raw_committed_ = static_cast<int>(replay_words.size());
  raw_committed_words_ = std::move(replay_words);

  // The seeded prefix stays in force across endpoints of the replay: the raw
  // state is cleared only at feed's next endpoint or by the next decoder.
  for (auto i = static_cast<std::size_t>((origin - history_origin) / FRAME_MS); i < history_.size(); ++i) {
    if (full_->accept_waveform(history_[i])) {
      ResultBatch replayed = _consume(_read_hypothesis(full_->result()), true);
      results.insert(results.end(), std::make_move_iterator(replayed.begin()),
                     std::make_move_iterator(replayed.end()));
    }
    decoder_ms_ += FRAME_MS;
  }
  return results;
}

}  // namespace voice
