// One result of the recognizer: a timed or raw accepted spell word, or the
// rejection of a segment in which no spell word was accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"

namespace voice {

enum class ResultKind { timed, raw, rejected };

struct SpellResult {
  ResultKind kind = ResultKind::rejected;
  bool accepted = false;
  std::string word;
  std::string text;
  std::string candidate;                    // timed, raw
  double confidence = 0.0;
  double full_confidence = 0.0;             // timed
  bool confidence_available = true;         // false for raw
  double latency_ms = 0.0;                  // timed: real; raw: whole milliseconds
  std::optional<double> audio_latency_ms;   // timed; null for raw
  std::optional<double> word_start_ms;      // timed; null for raw
  std::optional<double> word_end_ms;        // timed; null for raw
  std::int64_t emitted_audio_ms = 0;        // timed, raw
  std::string source;                       // "final", "partial" or "stable_raw_partial"
  std::string latency_basis;                // raw only
  std::string reason;

  static constexpr const char* REJECTED_REASON = "Слова заклинаний не распознаны";
  static constexpr const char* RAW_LATENCY_BASIS = "hypothesis stability; not acoustic word-end";
};

// What feed() and finish() return: the results in the order they were produced.
using ResultBatch = std::vector<SpellResult>;

// The record as a JSON object with the keys of its kind, in their fixed order.
Json to_json(const SpellResult& result);

}  // namespace voice
