#include "worker/devices.h"

#include <mutex>
#include <stdexcept>

#include <portaudio.h>

#include "worker/utf8.h"

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace voice {
namespace {

#if defined(__linux__)
// ALSA and JACK print dozens of lines on every Pa_Initialize while probing
// devices that do not exist. The worker writes no log, so their error handlers
// are replaced, looked up at run time so that neither library is a build
// dependency; where a library is not loaded nothing happens.
extern "C" void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
extern "C" void ignore_jack_message(const char*) {}

void silence_audio_backends() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using JackHandler = void (*)(const char*);
  if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
    set(ignore_alsa_error);
  }
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(RTLD_DEFAULT, name))) set(ignore_jack_message);
  }
}
#else
void silence_audio_backends() {}
#endif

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
  silence_audio_backends();
  if (PaError error = Pa_Initialize(); error != paNoError) fail(error);
  initialised = true;
}

void reinitialise_audio_library() {
  std::lock_guard guard(init_mutex);
  if (initialised) Pa_Terminate();
  initialised = false;
  silence_audio_backends();
  if (PaError error = Pa_Initialize(); error != paNoError) fail(error);
  initialised = true;
}

std::vector<InputDevice> devices() {
  init_audio_library();
  const PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) fail(count);
  std::vector<InputDevice> found;
  for (PaDeviceIndex index = 0; index < count; ++index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info != nullptr && info->maxInputChannels > 0) {
      found.push_back({index, valid_utf8(info->name != nullptr ? info->name : "")});
    }
  }
  return found;
}

}  // namespace voice
