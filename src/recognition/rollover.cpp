// The rollover: a decoder that has taken max_decoder_ms() of audio is replaced.
// What the old one heard up to a second ago is consumed; the new one starts at
// a recent word start and hears the last 2 to 3 s again, with the spell words
// already consumed in that audio as its committed prefix. It hears them over
// the following feeds, a few frames each (SpellRecognizer::_catch_up), and
// closes utterances there as it would on live audio.
#include <algorithm>
#include <cmath>
#include <vector>

#include "recognition/recognizer.h"
#include "recognition/vocabulary.h"

namespace voice {
namespace {

// Words that ended less than this before the present are left to the new decoder.
constexpr std::int64_t SETTLED_MS = 1000;
// The new decoder starts at least this far back, so it decodes the unsettled last
// second with at least a second of audio before it.
constexpr std::int64_t MIN_REPLAY_MS = 2000;

}  // namespace

ResultBatch SpellRecognizer::_rollover() {
  const Json hypothesis = normalize_hypothesis(_read_hypothesis(full_->final_result()), true);
  // Everything the old decoder heard in the kept audio: its closed utterances, then the open one.
  std::vector<TimedWord> heard = closed_words_;
  const auto tokens = hypothesis.find("result");
  for (TimedWord& w : timed_words(tokens != hypothesis.end() ? *tokens : Json(), static_cast<double>(decoder_origin_ms_))) {
    heard.push_back(std::move(w));
  }

  const double cutoff = static_cast<double>(audio_ms_ - SETTLED_MS);
  ResultBatch results = _consume(hypothesis, true, cutoff);

  const std::int64_t history_origin = audio_ms_ - FRAME_MS * static_cast<std::int64_t>(history_.size());
  std::int64_t origin = history_origin;
  bool have_boundary = false;
  double latest_boundary = 0.0;
  for (const TimedWord& w : heard) {
    if (w.start_ms >= static_cast<double>(history_origin + FRAME_MS) &&
        w.start_ms <= static_cast<double>(audio_ms_ - MIN_REPLAY_MS) && (!have_boundary || w.start_ms > latest_boundary)) {
      latest_boundary = w.start_ms;
      have_boundary = true;
    }
  }
  if (have_boundary) origin = FRAME_MS * static_cast<std::int64_t>(std::floor(latest_boundary / FRAME_MS));

  // The spell words already consumed whose audio the new decoder hears again.
  std::vector<TimedWord> seed;
  for (const TimedWord& w : heard) {
    if (w.spell && w.end_ms > static_cast<double>(origin) && w.mid_ms() <= committed_ms_) seed.push_back(w);
  }

  _new_decoder(origin);
  replay_seed_ = std::move(seed);
  _seed_committed(replay_seed_);
  // The new decoder hears the audio since `origin` from the next feed on (_catch_up).
  unheard_.clear();
  for (auto i = static_cast<std::size_t>((origin - history_origin) / FRAME_MS); i < history_.size(); ++i) {
    unheard_.push(history_[i]);
  }
  return results;
}

ResultBatch SpellRecognizer::_on_endpoint() {
  ResultBatch results = _close_utterance(_read_hypothesis(full_->result()));
  // The decoder's next utterance starts empty: of the consumed words only those
  // after this endpoint are still ahead of it.
  const auto closed_at = static_cast<double>(decoder_origin_ms_ + decoder_ms_);
  std::erase_if(replay_seed_, [&](const TimedWord& w) { return w.mid_ms() <= closed_at; });
  _forget_dropout_before(static_cast<std::int64_t>(closed_at));
  // Only now: the timed path has matched the endpoint result against the committed prefix.
  _clear_raw_state();
  _seed_committed(replay_seed_);
  return results;
}

void SpellRecognizer::_seed_committed(const std::vector<TimedWord>& seed) {
  raw_committed_ = static_cast<int>(seed.size());
  raw_committed_words_.clear();
  for (const TimedWord& w : seed) raw_committed_words_.push_back(w.word);
  raw_committed_end_ms_.reset();
  for (const TimedWord& w : seed) raw_committed_end_ms_ = std::max(raw_committed_end_ms_.value_or(w.end_ms), w.end_ms);
}

}  // namespace voice
