// One case of the speech fuzzer: a synthetic model, a script rendered with a
// seed, and edits of the rendered audio as a careful tester makes them with a
// few lines of Python (zeroed ranges, a noise gate, a push-to-talk release).
// Every part has a text form, and a case's text form is the command line that
// runs it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/synthetic_speech/synthetic_speech.h"

namespace voice::fuzz {

struct ModelKind {
  synthetic::Lexicon lexicon = synthetic::Lexicon::plain;
  bool follow_partials = false;
  bool real_scale = false;

  bool operator==(const ModelKind&) const = default;
};

// "plain", "confusable", each optionally followed by "+follow" and "+real-scale".
std::string to_text(const ModelKind& kind);
// Throws std::invalid_argument naming the text when it is none of those.
ModelKind parse_model_kind(std::string_view text);

enum class EditKind {
  zero,     // samples from_ms..to_ms set to exact zeros: a dropout
  gate,     // exact zeros outside every word widened by margin_ms: a noise gate
  release,  // the audio ends at from_ms and the recognizer is finished there
};

struct AudioEdit {
  EditKind kind = EditKind::zero;
  int from_ms = 0;
  int to_ms = 0;
  int margin_ms = 0;
};

// "zero:1300-1312", "gate:50", "release:2651".
std::string to_text(const AudioEdit& edit);
// Throws std::invalid_argument naming the text when it is malformed.
AudioEdit parse_edit(std::string_view text);

struct SpeechCase {
  ModelKind model;
  std::string script;
  std::uint64_t seed = 1;  // the renderer's: unit lengths and noise
  std::vector<AudioEdit> edits;
};

// The speech-fuzzer command line that decodes this case alone and explains it.
std::string reproduce_command(const SpeechCase& speech_case);

}  // namespace voice::fuzz
