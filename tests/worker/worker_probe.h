// White-box access to a Worker for unit tests that drive its operations
// directly on the test thread (no run(), no guardian), with a fake clock, a
// recognizer on a scripted model and a GamePeer socket as the game.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recognition/recognizer.h"
#include "support/game_peer.h"
#include "worker/worker.h"

namespace voice {

// A decoder that hears `final_text` in whatever it is given.
class ScriptedHearing final : public SpeechDecoder {
 public:
  explicit ScriptedHearing(std::string final_text) : final_text_(std::move(final_text)) {}
  bool accept_waveform(std::span<const std::uint8_t>) override { return false; }
  std::string result() override { return R"({"text": ""})"; }
  std::string partial_result() override { return R"({"partial": ""})"; }
  std::string final_result() override { return R"({"text": ")" + final_text_ + R"("})"; }
  void set_partial_words(bool) override {}

 private:
  std::string final_text_;
};

class ScriptedModel final : public SpeechModel {
 public:
  explicit ScriptedModel(std::string final_text = "привет") : final_text_(std::move(final_text)) {}
  std::unique_ptr<SpeechDecoder> make_decoder() override { return std::make_unique<ScriptedHearing>(final_text_); }

 private:
  std::string final_text_;
};

class FixedDetector final : public VoiceDetector {
 public:
  explicit FixedDetector(bool speech) : speech_(speech) {}
  bool is_speech(std::span<const std::int16_t>) override { return speech_; }

 private:
  bool speech_;
};

struct WorkerProbe {
  static std::string& state(Worker& w) { return w.state; }
  static std::string& message(Worker& w) { return w.message; }
  static double& level(Worker& w) { return w.level; }
  static bool& enabled(Worker& w) { return w.enabled; }
  static std::string& mode(Worker& w) { return w.mode; }
  static bool& ptt(Worker& w) { return w.ptt; }
  static std::optional<int>& device(Worker& w) { return w.device; }
  static std::atomic<std::int64_t>& generation(Worker& w) { return w.generation; }
  static std::int64_t& command_id(Worker& w) { return w.command_id; }
  static double& last_control(Worker& w) { return w.last_control; }
  static std::string& last_text(Worker& w) { return w.last_text; }
  static std::string& last_reason(Worker& w) { return w.last_reason; }
  static std::atomic<bool>& overflow(Worker& w) { return w.overflow; }
  static std::atomic<bool>& running(Worker& w) { return w.running; }
  static std::string& blocking(Worker& w) { return w.blocking; }
  static std::size_t queued(Worker& w) { return w.queue.size(); }
  static SpellRecognizer& recognizer(Worker& w) { return *w.recognizer; }
  static ControlInbox& inbox(Worker& w) { return w.inbox; }
  static std::vector<InputDevice>& device_list(Worker& w) { return w.device_list; }
  // The main loop's intake of one pass: deferred requests and new datagrams.
  static void take_requests(Worker& w) { w.take_requests(); }
  // One reading pass of the main loop; the objects that it would hand on.
  static std::vector<Json> read_pass(Worker& w) {
    std::vector<Json> out;
    w.read_datagrams([&](const Json& msg) { out.push_back(msg); });
    return out;
  }

  // A recognizer on a scripted model; `speech` decides every frame that the
  // level gate lets through to the detector.
  static void install_recognizer(Worker& w, bool speech, const std::string& final_text = "привет") {
    install_recognizer(w, [speech] { return std::make_unique<FixedDetector>(speech); }, final_text);
  }
  // The same with detectors that `make_detector` makes.
  static void install_recognizer(Worker& w, DetectorFactory make_detector, const std::string& final_text = "привет") {
    w.speech_model = std::make_unique<ScriptedModel>(final_text);
    RecognizerOptions options;
    options.clock = w.clock;
    options.make_detector = std::move(make_detector);
    w.recognizer = std::make_unique<SpellRecognizer>(*w.speech_model, options);
  }
};

// A worker whose game is `peer` and whose monotonic clock reads `*now`.
inline std::unique_ptr<Worker> make_worker(testing::GamePeer& peer, double* now, const std::string& session = "s") {
  Options options;
  options.client_port = peer.port();
  options.session = session;
  options.parent_pid = static_cast<int>(::getppid());
  WorkerHooks hooks;
  hooks.clock = [now] { return *now; };
  hooks.wall_ms = [] { return std::int64_t{1700000000000}; };
  return std::make_unique<Worker>(options, hooks);
}

// 640 bytes of a square wave at `amplitude`.
inline std::vector<std::uint8_t> pcm_block(int amplitude, std::size_t bytes = 640) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    std::int16_t s = static_cast<std::int16_t>((i / 2) % 2 ? amplitude : -amplitude);
    std::memcpy(&out[i], &s, 2);
  }
  return out;
}

}  // namespace voice
