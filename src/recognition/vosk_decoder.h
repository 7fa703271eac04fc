// The speech decoder over libvosk's C API. One VoskModel per process, shared by
// every decoder made from it; a VoskDecoder is one libvosk recognizer at 16000 Hz
// with word times and partial word times on.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "recognition/speech_decoder.h"

// libvosk's opaque handles (global namespace, as its C API declares them).
struct VoskModel;
struct VoskRecognizer;

namespace voice {

// Silences libvosk's log; call once before loading a model. Errors still print.
void silence_decoder_log();

class VoskDecoder final : public SpeechDecoder {
 public:
  // Throws std::runtime_error when libvosk cannot make a recognizer.
  explicit VoskDecoder(::VoskModel* model);
  // libvosk's recognizer restricted to a phrase list (`grammar`, a JSON array of
  // strings), with libvosk's own defaults: no word times. libvosk builds the
  // restricted graph only for a model with a look-ahead graph (graph/HCLr.fst
  // and Gr.fst); with a static graph/HCLG.fst it ignores the list, warns, and
  // decodes the whole vocabulary. Words the model does not know are left out.
  VoskDecoder(::VoskModel* model, const std::string& grammar);
  ~VoskDecoder() override;
  VoskDecoder(const VoskDecoder&) = delete;
  VoskDecoder& operator=(const VoskDecoder&) = delete;

  // Throws std::runtime_error when libvosk rejects the audio.
  bool accept_waveform(std::span<const std::uint8_t> pcm) override;
  std::string result() override;
  std::string partial_result() override;
  std::string final_result() override;
  void set_partial_words(bool on) override;

 private:
  ::VoskRecognizer* recognizer_;
};

class VoskModel final : public SpeechModel {
 public:
  // Throws std::runtime_error ("Failed to load model from <path>") when libvosk
  // cannot read the model directory. The forced cut comes from its conf/model.conf.
  static std::unique_ptr<VoskModel> load(const std::string& path);
  ~VoskModel() override;
  VoskModel(const VoskModel&) = delete;
  VoskModel& operator=(const VoskModel&) = delete;

  std::unique_ptr<SpeechDecoder> make_decoder() override;
  // A decoder restricted to `grammar`; see VoskDecoder's second constructor.
  std::unique_ptr<SpeechDecoder> make_grammar_decoder(const std::string& grammar);
  // Whether the model's word symbol table holds `word`.
  bool knows_word(const std::string& word) const;
  std::optional<std::int64_t> forced_cut_ms() const override { return forced_cut_ms_; }

 private:
  VoskModel(::VoskModel* model, std::int64_t forced_cut_ms) : model_(model), forced_cut_ms_(forced_cut_ms) {}
  ::VoskModel* model_;
  std::int64_t forced_cut_ms_;
};

}  // namespace voice
