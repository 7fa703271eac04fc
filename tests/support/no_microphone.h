// An audio environment in which PortAudio finds no input device, whatever the
// machine has: a Linux desktop's sound card, its PulseAudio or PipeWire
// server, a JACK server, or the virtual microphone of `scripts/virtual-mic`.
//
// ALSA reads a configuration of its own that defines neither hardware devices
// nor the pulse plugin, PulseAudio, PipeWire and JACK clients look in a
// private, empty runtime folder, and JACK starts no server of its own. The
// variables take effect where PortAudio initialises: pass `env()` to a child
// process, or use `ScopedEnvironment` before PortAudio initialises in this one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace voice::testing {

class NoMicrophone {
 public:
  NoMicrophone();
  ~NoMicrophone();
  NoMicrophone(const NoMicrophone&) = delete;
  NoMicrophone& operator=(const NoMicrophone&) = delete;

  // NAME=VALUE entries.
  std::vector<std::string> env() const;

  // Adds an ALSA device that records silence, as if one were plugged in: a
  // PortAudio that initialises after this lists it under `name`.
  void plug_in_silent_device(const std::string& name) const;

 private:
  std::string dir_;
};

// Sets NAME=VALUE entries in this process's environment and restores the
// previous values when it goes.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<std::string>& entries);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace voice::testing
