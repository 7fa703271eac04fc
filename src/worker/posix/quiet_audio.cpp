/*
 * Installs handlers that discard the messages of ALSA and JACK, through setters looked up by name.
 */
#include "worker/quiet_audio.h"

#include <dlfcn.h>

#include <initializer_list>

namespace voice {
namespace {

extern "C" void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}
extern "C" void ignore_jack_message(const char*) {}

}  // namespace

void quiet_audio_backends() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using JackHandler = void (*)(const char*);
  // RTLD_DEFAULT searches what the process has already loaded, so the setter is null, and skipped,
  // while ALSA is absent.
  if (auto set = reinterpret_cast<int (*)(AlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
    set(ignore_alsa_error);
  }
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<void (*)(JackHandler)>(dlsym(RTLD_DEFAULT, name))) set(ignore_jack_message);
  }
}

}  // namespace voice
