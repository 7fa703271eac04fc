// libvosk alone, offline: rendered samples fed in 20 ms frames as the worker
// feeds them, and every word of every utterance with its times and confidence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "recognition/vosk_api.h"

namespace voice::testing {

struct VoskToken {
  std::string word;
  double start_ms = 0.0;
  double end_ms = 0.0;
  double conf = 0.0;
};

struct VoskModelDeleter {
  void operator()(VoskModel* model) const { vosk_model_free(model); }
};
using VoskModelHandle = std::unique_ptr<VoskModel, VoskModelDeleter>;

inline void collect_tokens(const char* result, std::vector<VoskToken>& tokens) {
  Json parsed = Json::parse(result);
  if (!parsed.contains("result")) return;
  for (const auto& token : parsed["result"]) {
    tokens.push_back({token["word"], token["start"].get<double>() * 1000.0, token["end"].get<double>() * 1000.0,
                      token["conf"].get<double>()});
  }
}

// With a `grammar` (a JSON phrase list), through a recognizer restricted to it.
inline std::vector<VoskToken> decode_offline(VoskModel* model, const std::vector<std::int16_t>& samples,
                                             const std::string& grammar = "") {
  constexpr std::size_t FRAME_SAMPLES = 320;
  VoskRecognizer* recognizer = grammar.empty() ? vosk_recognizer_new(model, 16000)
                                               : vosk_recognizer_new_grm(model, 16000, grammar.c_str());
  vosk_recognizer_set_words(recognizer, 1);
  std::vector<VoskToken> tokens;
  for (std::size_t at = 0; at < samples.size(); at += FRAME_SAMPLES) {
    const std::size_t count = std::min(FRAME_SAMPLES, samples.size() - at);
    if (vosk_recognizer_accept_waveform(recognizer, reinterpret_cast<const char*>(samples.data() + at),
                                        static_cast<int>(count * 2)) != 0) {
      collect_tokens(vosk_recognizer_result(recognizer), tokens);
    }
  }
  collect_tokens(vosk_recognizer_final_result(recognizer), tokens);
  vosk_recognizer_free(recognizer);
  return tokens;
}

}  // namespace voice::testing
