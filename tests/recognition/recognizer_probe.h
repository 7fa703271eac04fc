// White-box access to SpellRecognizer for the unit tests: its fields and its
// internal steps, by reference, without widening the class's public face.
#pragma once

#include <limits>

#include "recognition/recognizer.h"

namespace voice {

struct RecognizerProbe {
  using R = SpellRecognizer;

  // Fields.
  static VoiceDetector* vad(R& r) { return r.vad_.get(); }
  static auto& pre(R& r) { return r.pre_; }
  static auto& votes(R& r) { return r.votes_; }
  static auto& history(R& r) { return r.history_; }
  static bool& active(R& r) { return r.active_; }
  static std::int64_t& silence_ms(R& r) { return r.silence_ms_; }
  static std::int64_t& speech_ms(R& r) { return r.speech_ms_; }
  static std::int64_t& audio_ms(R& r) { return r.audio_ms_; }
  static double& level(R& r) { return r.level_; }
  static SpeechDecoder* full(R& r) { return r.full_.get(); }
  static std::int64_t& decoder_origin_ms(R& r) { return r.decoder_origin_ms_; }
  static std::int64_t& decoder_ms(R& r) { return r.decoder_ms_; }
  static double& committed_ms(R& r) { return r.committed_ms_; }
  static double& firm_committed_ms(R& r) { return r.firm_committed_ms_; }
  static std::vector<std::string>& raw_last_spell_words(R& r) { return r.raw_last_spell_words_; }
  static auto& pending(R& r) { return r.pending_; }
  static auto& emitted(R& r) { return r.emitted_; }
  static int& raw_committed(R& r) { return r.raw_committed_; }
  static std::vector<std::string>& raw_committed_words(R& r) { return r.raw_committed_words_; }
  static std::optional<double>& raw_committed_end_ms(R& r) { return r.raw_committed_end_ms_; }
  static std::vector<TimedWord>& closed_words(R& r) { return r.closed_words_; }
  static auto& raw_pending(R& r) { return r.raw_pending_; }
  static auto& raw_alias_evidence(R& r) { return r.raw_alias_evidence_; }
  static bool& raw_suspended(R& r) { return r.raw_suspended_; }
  static bool& segment_had_command(R& r) { return r.segment_had_command_; }
  static std::optional<double>& last_capture(R& r) { return r.last_capture_; }

  // Internal steps.
  static void start(R& r) { r._start(); }
  static void new_decoder(R& r, std::int64_t origin_ms) { r._new_decoder(origin_ms); }
  static ResultBatch finish_results(R& r) { return r._finish_results(); }
  static ResultBatch consume(R& r, const Json& data, bool final = false,
                             double through_ms = std::numeric_limits<double>::infinity()) {
    return r._consume(data, final, through_ms);
  }  static ResultBatch consume_at_cut(R& r, const Json& data, double cut_ms) {
    return r._consume(data, true, std::numeric_limits<double>::infinity(), cut_ms);
  }

  static std::set<int> reconcile_committed(const R& r, const std::vector<TimedWord>& keywords) {
    return r._reconcile_committed(keywords);
  }
  static ResultBatch consume_raw(R& r, const Json& data) { return r._consume_raw(data); }
  static ResultBatch rollover(R& r) { return r._rollover(); }
};

}  // namespace voice
