// The speech decoder as the recognizer sees it: a model that makes decoders,
// and a decoder that takes 20 ms frames and answers with hypotheses as JSON text.
// Production uses libvosk (vosk_decoder.h); tests drive the recognizer with a
// scripted decoder behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace voice {

class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;

  // Gives one frame of 16 kHz mono int16 audio; true when an utterance closed
  // and its final hypothesis is ready (read it with result()).
  virtual bool accept_waveform(std::span<const std::uint8_t> pcm) = 0;
  // Final hypothesis of the utterance that the last accept_waveform closed.
  virtual std::string result() = 0;
  // Hypothesis of the utterance so far; with partial words on it carries
  // "partial_result" tokens, otherwise only the "partial" text.
  virtual std::string partial_result() = 0;
  // Closes the current utterance and returns its final hypothesis.
  virtual std::string final_result() = 0;
  virtual void set_partial_words(bool on) = 0;
};

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // A fresh decoder at 16000 Hz with word times on and partial word times on.
  virtual std::unique_ptr<SpeechDecoder> make_decoder() = 0;
  // Audio after which the model's decoders close an utterance by themselves,
  // without waiting for a pause and so possibly inside a word; empty when they
  // never do. A model that wraps another must pass the inner one's on.
  virtual std::optional<std::int64_t> forced_cut_ms() const { return std::nullopt; }
};

}  // namespace voice
