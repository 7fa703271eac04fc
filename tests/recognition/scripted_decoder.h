// Honest fakes at the recognizer's boundary: a speech model whose decoders answer
// from a script given by the test, a voice detector whose verdicts the test sets,
// a clock the test moves, and frames that carry their own serial number.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "recognition/recognizer.h"
#include "recognition/speech_decoder.h"
#include "recognition/voice_activity.h"

namespace voice::testing {

inline const std::string EMPTY_HYPOTHESIS = R"({"text": ""})";

// A decoder token; times in seconds from the decoder's creation.
struct Token {
  std::string word;
  double start = 0.0;
  double end = 0.0;
  double conf = 1.0;
};

inline Json token_list(const std::vector<Token>& tokens) {
  Json list = Json::array();
  for (const Token& t : tokens) list.push_back({{"conf", t.conf}, {"end", t.end}, {"start", t.start}, {"word", t.word}});
  return list;
}

inline std::string joined_words(const std::vector<Token>& tokens) {
  std::string text;
  for (const Token& t : tokens) text += (text.empty() ? "" : " ") + t.word;
  return text;
}

// Hypotheses as libvosk prints them (pretty, keys in alphabetical order).
inline std::string final_hypothesis(const std::vector<Token>& tokens) {
  if (tokens.empty()) return EMPTY_HYPOTHESIS;
  return Json{{"result", token_list(tokens)}, {"text", joined_words(tokens)}}.dump(2);
}
inline std::string timed_partial(const std::vector<Token>& tokens) {
  if (tokens.empty()) return EMPTY_HYPOTHESIS;
  return Json{{"partial", joined_words(tokens)}, {"partial_result", token_list(tokens)}}.dump(2);
}
inline std::string untimed_partial(const std::vector<Token>& tokens) {
  if (tokens.empty()) return EMPTY_HYPOTHESIS;
  return Json{{"partial", joined_words(tokens)}}.dump(2);
}
// What one decoder does on one frame: the endpoint flag it returns, and what it
// answers when read after that frame.
struct DecoderStep {
  bool endpoint = false;
  std::string untimed = EMPTY_HYPOTHESIS;  // partial_result() with partial words off
  std::string timed = EMPTY_HYPOTHESIS;    // partial_result() with partial words on
  std::string result = EMPTY_HYPOTHESIS;   // result() after an endpoint
};

// A frame on which the decoder's partial hypothesis holds these tokens.
inline DecoderStep hearing(const std::vector<Token>& tokens) {
  return {.endpoint = false, .untimed = untimed_partial(tokens), .timed = timed_partial(tokens),
          .result = EMPTY_HYPOTHESIS};
}

// The script of one decoder: step i answers its i-th frame; frames beyond the
// script get a default step (no endpoint, nothing heard).
struct DecoderScript {
  std::vector<DecoderStep> steps;
  std::string final_result = EMPTY_HYPOTHESIS;
};

// What the test can see of one decoder, also after the recognizer dropped it.
struct DecoderLog {
  std::vector<PcmFrame> frames;  // every frame received, in order
  int untimed_reads = 0;
  int timed_reads = 0;
  int result_reads = 0;
  int final_reads = 0;
  bool alive = true;
};

class ScriptedDecoder final : public SpeechDecoder {
 public:
  ScriptedDecoder(DecoderScript script, std::shared_ptr<DecoderLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  ~ScriptedDecoder() override { log_->alive = false; }

  bool accept_waveform(std::span<const std::uint8_t> pcm) override {
    PcmFrame frame{};
    std::copy(pcm.begin(), pcm.end(), frame.begin());
    log_->frames.push_back(frame);
    return current().endpoint;
  }
  std::string result() override {
    ++log_->result_reads;
    return current().result;
  }
  std::string partial_result() override {
    if (partial_words_) {
      ++log_->timed_reads;
      return current().timed;
    }
    ++log_->untimed_reads;
    return current().untimed;
  }
  std::string final_result() override {
    ++log_->final_reads;
    return script_.final_result;
  }
  void set_partial_words(bool on) override { partial_words_ = on; }

 private:
  const DecoderStep& current() const {
    static const DecoderStep nothing;
    std::size_t index = log_->frames.size();
    return index >= 1 && index <= script_.steps.size() ? script_.steps[index - 1] : nothing;
  }

  DecoderScript script_;
  std::shared_ptr<DecoderLog> log_;
  bool partial_words_ = true;
};

// Each decoder made takes the next queued script (an empty one when none is left).
class ScriptedModel final : public SpeechModel {
 public:
  std::deque<DecoderScript> scripts;
  std::vector<std::shared_ptr<DecoderLog>> decoders;  // one log per decoder made, in order
  // What the model says of its decoders' forced cut; the scripts themselves decide
  // whether a decoder really cuts there.
  std::optional<std::int64_t> cut_ms;

  std::optional<std::int64_t> forced_cut_ms() const override { return cut_ms; }

  std::unique_ptr<SpeechDecoder> make_decoder() override {
    DecoderScript script;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    decoders.push_back(std::make_shared<DecoderLog>());
    return std::make_unique<ScriptedDecoder>(std::move(script), decoders.back());
  }
  DecoderLog& last() { return *decoders.back(); }
};

// Verdicts for every detector that the recognizer makes (it makes a new one on
// each reset): `voiced` answers every call until the test changes it.
struct DetectorScript {
  bool voiced = false;
  int calls = 0;
  int made = 0;
};

class ScriptedDetector final : public VoiceDetector {
 public:
  explicit ScriptedDetector(std::shared_ptr<DetectorScript> script) : script_(std::move(script)) {}
  bool is_speech(std::span<const std::int16_t>) override {
    ++script_->calls;
    return script_->voiced;
  }

 private:
  std::shared_ptr<DetectorScript> script_;
};

struct FakeClock {
  double now = 1000.0;
};

// Options wiring the recognizer to a scripted detector and a fake clock.
inline RecognizerOptions scripted_options(std::shared_ptr<DetectorScript> detector,
                                          std::shared_ptr<FakeClock> clock, ResultObserver on_result = {}) {
  RecognizerOptions options;
  options.on_result = std::move(on_result);
  options.clock = [clock] { return clock->now; };
  options.make_detector = [detector] {
    ++detector->made;
    return std::make_unique<ScriptedDetector>(detector);
  };
  return options;
}

// A frame of constant samples; loud enough (|value| > 98) that the detector decides.
inline PcmFrame constant_frame(std::int16_t value) {
  PcmFrame frame{};
  for (int i = 0; i < FRAME_SAMPLES; ++i) {
    auto bits = static_cast<std::uint16_t>(value);
    frame[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    frame[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return frame;
}

// Frame number n of a test's stream: constant samples 1000 + n, so the frames a
// decoder received can be told apart, and every one passes the level gate.
inline PcmFrame numbered_frame(int n) { return constant_frame(static_cast<std::int16_t>(1000 + n % 30000)); }

inline int frame_number(const PcmFrame& frame) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[0] | (frame[1] << 8))) - 1000;
}

}  // namespace voice::testing
