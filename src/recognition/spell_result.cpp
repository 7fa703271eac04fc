/*
 * Writes one recognizer result as a JSON object: the shared keys come first, the switch adds those
 * of the result's kind, and the reason closes the object.
 */
#include "recognition/spell_result.h"

namespace voice {
namespace {

Json optional_real(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json to_json(const SpellResult& result) {
  Json out;
  out["accepted"] = result.accepted;
  out["word"] = result.word;
  out["text"] = result.text;
  // There is no default case: a new ResultKind must be added here, or its records carry just the
  // shared keys.
  switch (result.kind) {
    case ResultKind::timed:
      out["candidate"] = result.candidate;
      out["confidence"] = result.confidence;
      out["full_confidence"] = result.full_confidence;
      out["latency_ms"] = result.latency_ms;
      out["audio_latency_ms"] = optional_real(result.audio_latency_ms);
      out["word_start_ms"] = optional_real(result.word_start_ms);
      out["word_end_ms"] = optional_real(result.word_end_ms);
      out["emitted_audio_ms"] = result.emitted_audio_ms;
      out["source"] = result.source;
      break;
    case ResultKind::raw:
      out["candidate"] = result.candidate;
      out["confidence"] = result.confidence;
      out["confidence_available"] = result.confidence_available;
      // The cast drops the fraction toward zero and makes the JSON value an integer, so 412.9 is
      // written as 412, where the timed case writes a real number.
      out["latency_ms"] = static_cast<std::int64_t>(result.latency_ms);
      out["audio_latency_ms"] = nullptr;
      out["word_start_ms"] = nullptr;
      out["word_end_ms"] = nullptr;
      out["emitted_audio_ms"] = result.emitted_audio_ms;
      out["source"] = result.source;
      out["latency_basis"] = result.latency_basis;
      break;
    case ResultKind::rejected:
      out["confidence"] = result.confidence;
      break;
  }
  out["reason"] = result.reason;
  return out;
}

}  // namespace voice
