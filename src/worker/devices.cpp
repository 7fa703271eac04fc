/*
 * Starts and restarts PortAudio behind one mutex and flag, lists its input devices and turns them
 * into JSON. Listing initialises the library first, so callers need no separate start.
 */
#include "worker/devices.h"

#include <mutex>
#include <stdexcept>

#include <portaudio.h>

#include "worker/quiet_audio.h"
#include "worker/utf8.h"


namespace voice {
namespace {

std::mutex init_mutex;
bool initialised = false;

[[noreturn]] void fail(PaError error) { throw std::runtime_error(Pa_GetErrorText(error)); }

}  // namespace

Json to_json(const InputDevice& device) {
  Json out;
  out["id"] = device.id;
  out["name"] = device.name;
  return out;
}

Json to_json(const std::vector<InputDevice>& devices) {
  Json out = Json::array();
  for (const InputDevice& device : devices) out.push_back(to_json(device));
  return out;
}

void init_audio_library() {
  std::lock_guard guard(init_mutex);
  if (initialised) return;
  quiet_audio_backends();
  if (PaError error = Pa_Initialize(); error != paNoError) fail(error);
  initialised = true;
}

void reinitialise_audio_library() {
  std::lock_guard guard(init_mutex);
  if (initialised) Pa_Terminate();
  // Cleared before the new attempt: if that throws, the next `init_audio_library` call tries again
  // instead of trusting a terminated library.
  initialised = false;
  quiet_audio_backends();
  if (PaError error = Pa_Initialize(); error != paNoError) fail(error);
  initialised = true;
}

std::vector<InputDevice> devices() {
  init_audio_library();
  const PaDeviceIndex count = Pa_GetDeviceCount();
  // PortAudio returns a negative count as an error code.
  if (count < 0) fail(count);
  std::vector<InputDevice> found;
  for (PaDeviceIndex index = 0; index < count; ++index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info != nullptr && info->maxInputChannels > 0) {
      // The id is the full-list index, so skipped output-only devices leave gaps.
      found.push_back({index, valid_utf8(info->name != nullptr ? info->name : "")});
    }
  }
  return found;
}

}  // namespace voice
