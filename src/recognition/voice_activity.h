// The WebRTC voice activity detector with libfvad's contract: 20 ms frames of
// 320 samples at 16000 Hz, aggressiveness mode 2, speech or not per frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace voice {

class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // True when the frame is speech. Throws std::runtime_error when the detector fails.
  virtual bool is_speech(std::span<const std::int16_t> frame) = 0;
};

using DetectorFactory = std::function<std::unique_ptr<VoiceDetector>()>;

// A new WebRTC detector in mode 2 for 16000 Hz.
std::unique_ptr<VoiceDetector> make_webrtc_detector();

}  // namespace voice
