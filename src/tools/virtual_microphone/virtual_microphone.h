// A virtual microphone for machines without a sound card: a private
// PulseAudio server in user mode whose default source is the monitor of a
// 16 kHz mono null sink. Whatever `play` writes into the sink, PortAudio's
// default input (ALSA's "default" through the pulse plugin) hears in real time.
//
// Clients find the server only through the private XDG_RUNTIME_DIR, HOME and
// PULSE_SERVER of `env()`; pass them to the worker that should hear it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/virtual_microphone/child_process.h"

namespace voice::tools {

struct VirtualMicrophoneOptions {
  // The server's runtime folder, made (mode 700) and in the end removed by the
  // microphone; a fresh /tmp/virtual-mic-XXXXXX when empty.
  std::filesystem::path dir;
  // The process group of the server, the keeper and the players (see ChildProcess).
  pid_t process_group = -1;
};

class VirtualMicrophone {
 public:
  // Starts the server and a warm recording keeper; throws std::runtime_error
  // when the server does not answer within 5 s.
  explicit VirtualMicrophone(const VirtualMicrophoneOptions& options = {});
  // Continues a stopped server, then ends the keeper and the server.
  ~VirtualMicrophone();
  VirtualMicrophone(const VirtualMicrophone&) = delete;
  VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

  std::vector<std::string> env() const;
  pid_t server_pid() const { return server_.pid(); }
  // Freezes or releases the server (SIGSTOP / SIGCONT): PortAudio calls that
  // talk to it block meanwhile. Keep every freeze under 30 s.
  void freeze();
  void thaw();

  // Plays 16 kHz mono s16le samples into the microphone, paced in real time;
  // returns at once. The returned process ends when the audio has played.
  ChildProcess play(const std::vector<std::int16_t>& samples);
  ChildProcess play_file(const std::string& raw_path);
  // Writes samples to a raw file in the microphone's folder for play_file,
  // to be played many times; throws std::runtime_error when it cannot.
  std::string store(const std::vector<std::int16_t>& samples);
  // The command that plays a raw file (its path appended) into the microphone,
  // for programs under test that speak by themselves; run it with env().
  std::vector<std::string> player_command() const;

  // Seconds since the keeper started recording; new streams open without a
  // silent gap once it has run for about 2 s.
  double keeper_age() const;
  void wait_warm(double seconds = 2.0) const;

 private:
  std::string dir_;
  pid_t process_group_ = -1;
  ChildProcess server_;
  ChildProcess keeper_;
  double keeper_started_ = 0.0;
  bool frozen_ = false;
  int played_ = 0;
};

}  // namespace voice::tools
