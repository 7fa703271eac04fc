// White-box access to SpellRecognizer for the unit tests: its fields, the state
// of its parts and its internal steps, by reference, without widening the
// class's public face.
#pragma once

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "recognition/recognizer.h"

namespace voice {

struct RecognizerProbe {
  using R = SpellRecognizer;

  // Fields.
  static auto& pre(R& r) { return r.pre_; }
  static auto& votes(R& r) { return r.votes_; }
  static auto& history(R& r) { return r.history_; }
  static std::int64_t& silence_ms(R& r) { return r.silence_ms_; }
  static std::int64_t& speech_ms(R& r) { return r.speech_ms_; }
  static std::int64_t& audio_ms(R& r) { return r.audio_ms_; }
  static std::optional<double>& last_capture(R& r) { return r.last_capture_; }
  // Shifts the token times of the hypotheses the paths read, without a decoder.
  static void set_decoder_origin_ms(R& r, std::int64_t origin_ms) { r.lane_.origin_ms_ = origin_ms; }

  // The spoken record.
  static SpokenRecord& record(R& r) { return r.record_; }
  static std::vector<std::string> committed_words(R& r) { return r.record_.committed_words(); }
  // As if the raw path had taken `words`, one after the other, each at `at_ms`.
  static void commit_untimed(R& r, const std::vector<std::string>& words, double at_ms) {
    for (const std::string& word : words) r.record_.commit_untimed(word, at_ms);
  }
  // Whether the record holds [start_ms, end_ms] as dealt with.
  static bool covers(R& r, double start_ms, double end_ms) { return r.record_.covers(start_ms, end_ms); }
  static bool reported_any(R& r) { return r.record_.reported_any(); }

  // The paths.
  static auto& pending(R& r) { return r.timed_.pending_; }
  static auto& raw_pending(R& r) { return r.raw_.pending_; }
  static auto& raw_alias_evidence(R& r) { return r.raw_.alias_evidence_; }
  static bool& raw_suspended(R& r) { return r.raw_.suspended_; }

  // Internal steps.
  static ResultBatch consume(R& r, const Json& data, bool final = false,
                             double through_ms = std::numeric_limits<double>::infinity()) {
    return r._consume(data, final, FinalLimits{.through_ms = through_ms});
  }
  static ResultBatch consume_forced(R& r, const Json& data, const FinalLimits& limits) {
    return r._consume(data, true, limits);
  }
  // Each keyword's place: the committed entry's index as a digit, or r(ewritten),
  // m (new among the committed ones), a (new after them).
  static std::string reconcile_committed(R& r, const std::vector<TimedWord>& keywords, bool final = false) {
    std::string shown;
    for (const KeywordPlace& p : TimedPath::reconcile_committed(r.record_, keywords, final)) {
      switch (p.role) {
        case KeywordRole::committed: shown += static_cast<char>('0' + p.index); break;
        case KeywordRole::rewritten: shown += 'r'; break;
        case KeywordRole::among: shown += 'm'; break;
        case KeywordRole::after: shown += 'a'; break;
      }
    }
    return shown;
  }
  static ResultBatch consume_raw(R& r, const Json& data) { return r._consume_raw(data); }
  // The paths' state as after an endpoint at the present.
  static void next_utterance(R& r) {
    r.timed_.clear();
    r.raw_.clear(r.audio_ms_);
    r.record_.begin_utterance(static_cast<double>(r.audio_ms_));
  }
};

}  // namespace voice
