/*
 * Writes a minimal ALSA configuration into a private temporary folder and hands out variables that
 * point the audio libraries there. The folder lives only as long as its NoMicrophone, so that
 * object must outlast whatever uses env(). ScopedEnvironment applies such entries to this process
 * and undoes them.
 */
#include "no_microphone.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace voice::testing {

NoMicrophone::NoMicrophone() {
  char pattern[] = "/tmp/no-microphone-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0700);
  // One device that cannot open (no card 99): PortAudio's ALSA host API
  // asserts on a configuration that names no device at all.
  std::ofstream(dir_ + "/alsa.conf") << "pcm.no_microphone {\n  type hw\n  card 99\n}\n";
}

NoMicrophone::~NoMicrophone() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Appends, so the entry from the constructor and devices added earlier stay in the configuration.
void NoMicrophone::plug_in_silent_device(const std::string& name) const {
  std::ofstream(dir_ + "/alsa.conf", std::ios::app)
      << "pcm." << name << " {\n  type null\n  hint { show on description \"" << name << "\" }\n}\n";
}

std::vector<std::string> NoMicrophone::env() const {
  return {"ALSA_CONFIG_PATH=" + dir_ + "/alsa.conf",
          "XDG_RUNTIME_DIR=" + dir_,
          "HOME=" + dir_,
          "PULSE_SERVER=unix:" + dir_ + "/no-server",
          "JACK_NO_START_SERVER=1",
          "JACK_DEFAULT_SERVER=no-microphone"};
}

ScopedEnvironment::ScopedEnvironment(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // Splits at the first equals sign, so a value may contain more of them.
    const std::string name = entry.substr(0, entry.find('='));
    const char* old = std::getenv(name.c_str());
    // Copied before setenv(), which may invalidate the pointer from getenv().
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // Backwards, so that a name given twice ends at its original value: with A unset, A=1 then A=2
  // saves "unset" and "1"; undoing sets 1, then unsets A.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace voice::testing
