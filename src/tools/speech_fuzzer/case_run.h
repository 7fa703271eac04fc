// Runs one speech case through SpellRecognizer offline, on the real libvosk:
// render, edit, feed frame by frame with a clock that stands still, finish
// (at the release, or after the last frame), judge. A spoken word counts as
// unheard only when neither the recognizer's decoders nor one decoder left to
// hear the whole file alone held it.
#pragma once

#include <filesystem>
#include <ostream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "recognition/recognizer_constants.h"
#include "recognition/spell_result.h"
#include "recognition/timed_words.h"
#include "recognition/vosk_decoder.h"
#include "tools/speech_fuzzer/audio_edits.h"
#include "tools/speech_fuzzer/judge.h"
#include "tools/speech_fuzzer/speech_case.h"

namespace voice::fuzz {

// The synthetic models, each written once into its own folder below `dir`
// and loaded once. A folder older than `generator` (the program that writes
// models) is written again.
class ModelShelf {
 public:
  ModelShelf(std::filesystem::path dir, std::filesystem::path generator);
  ModelShelf(const ModelShelf&) = delete;
  ModelShelf& operator=(const ModelShelf&) = delete;

  VoskModel& model(const ModelKind& kind);

 private:
  std::filesystem::path dir_;
  std::filesystem::path generator_;
  std::map<std::string, std::unique_ptr<VoskModel>> loaded_;
};

struct CaseRun {
  EditedSpeech speech;
  std::vector<SpellResult> results;  // every result, rejections too
  std::vector<Report> reports;       // the accepted ones on the file's axis
  std::vector<Fault> faults;
  std::vector<Fault> misheard;  // wrong reports a final result of the decoder held too
  std::vector<std::optional<double>> reported_at;  // per spoken spell word, when its report came
  double audio_ms = 0.0;             // audio fed
};

// What one decoder of `model` hears in `frames` on its own, from the first to
// the last with no segments and no rollover: the spell words of its final
// results, on the frames' time axis. Which words the recognizer's decoders
// hear depends on where it starts and replaces them; a word that this decoder
// hears was there to be heard.
std::vector<TimedWord> heard_alone(SpeechModel& model, const std::vector<PcmFrame>& frames);

// Throws std::invalid_argument for a script or an edit that does not fit.
// With `trace`, every answer of every decoder goes there, one line each, with
// the file time of the frame it came after.
CaseRun run_case(const SpeechCase& speech_case, ModelShelf& models, double max_delay_ms = MAX_DELAY_MS,
                 std::ostream* trace = nullptr);

}  // namespace voice::fuzz
