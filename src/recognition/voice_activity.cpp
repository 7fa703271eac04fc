/*
 * Puts the WebRTC voice activity detector behind VoiceDetector, through libfvad when
 * VOICE_WORKER_HAVE_FVAD is defined and through WebRTC's own exported functions otherwise. Either
 * class creates and configures its handle in the constructor, so an object that exists is ready
 * for is_speech, which judges one frame per call. make_webrtc_detector gives each caller a handle
 * of its own and shows it only the interface.
 */
#include "recognition/voice_activity.h"

#include <stdexcept>

#ifdef VOICE_WORKER_HAVE_FVAD
#include <fvad.h>
#else
// Debian's webrtc-audio-processing exports the WebRTC detector that libfvad
// wraps, but ships no header for it.
extern "C" {
// C linkage carries no argument types, so a mismatch between these declarations and the library
// would link without complaint.
typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}
#endif

namespace voice {
namespace {

constexpr int DETECTOR_RATE = 16000;
constexpr int DETECTOR_MODE = 2;

#ifdef VOICE_WORKER_HAVE_FVAD

class WebRtcDetector final : public VoiceDetector {
 public:
  WebRtcDetector() : handle_(fvad_new()) {
    if (handle_ == nullptr) throw std::runtime_error("Failed to create the voice activity detector");
    if (fvad_set_mode(handle_, DETECTOR_MODE) != 0 || fvad_set_sample_rate(handle_, DETECTOR_RATE) != 0) {
      // A destructor does not run for an object whose constructor throws, so the handle has to be
      // freed here.
      fvad_free(handle_);
      throw std::runtime_error("Failed to configure the voice activity detector");
    }
  }
  ~WebRtcDetector() override { fvad_free(handle_); }
  WebRtcDetector(const WebRtcDetector&) = delete;
  WebRtcDetector& operator=(const WebRtcDetector&) = delete;

  bool is_speech(std::span<const std::int16_t> frame) override {
    int verdict = fvad_process(handle_, frame.data(), frame.size());
    if (verdict < 0) throw std::runtime_error("Voice activity detection failed");
    // Negative is an error, 0 is no speech and 1 is speech.
    return verdict == 1;
  }

 private:
  Fvad* handle_;
};

#else

class WebRtcDetector final : public VoiceDetector {
 public:
  WebRtcDetector() : handle_(WebRtcVad_Create()) {
    if (handle_ == nullptr) throw std::runtime_error("Failed to create the voice activity detector");
    if (WebRtcVad_Init(handle_) != 0 || WebRtcVad_set_mode(handle_, DETECTOR_MODE) != 0) {
      WebRtcVad_Free(handle_);
      throw std::runtime_error("Failed to configure the voice activity detector");
    }
  }
  ~WebRtcDetector() override { WebRtcVad_Free(handle_); }
  WebRtcDetector(const WebRtcDetector&) = delete;
  WebRtcDetector& operator=(const WebRtcDetector&) = delete;

  bool is_speech(std::span<const std::int16_t> frame) override {
    // The rate goes in with each frame here, as WebRtcVad_Init takes none.
    int verdict = WebRtcVad_Process(handle_, DETECTOR_RATE, frame.data(), frame.size());
    if (verdict < 0) throw std::runtime_error("Voice activity detection failed");
    return verdict == 1;
  }

 private:
  VadInst* handle_;
};

#endif

}  // namespace

std::unique_ptr<VoiceDetector> make_webrtc_detector() { return std::make_unique<WebRtcDetector>(); }

}  // namespace voice
