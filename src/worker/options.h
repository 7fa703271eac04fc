// The command line of voice-worker as one plain record.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace voice {

struct Options {
  std::optional<int> client_port;  // UDP port on 127.0.0.1 where the game listens
  std::string session;             // token every datagram carries, both ways
  std::optional<int> parent_pid;   // the owning game process
  std::string model;               // speech model directory
  bool list_devices = false;
  std::vector<std::string> diagnostic_wav;
};

}  // namespace voice
