// The command line of voice-worker as one plain record, and its parser.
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
  std::string test_fault;  // a deliberate crash for the tests (test_fault.h); empty: none
};

// What parsing decided. With `options` set the program goes on; otherwise it
// ends with `exit_code` after printing `out` (help) and `err` (usage and error).
struct ParseOutcome {
  std::optional<Options> options;
  int exit_code = 0;
  std::string out;
  std::string err;
};

constexpr int USAGE_EXIT = 2;

// `args` without the program name. Never exits and never prints.
ParseOutcome parse_options(const std::vector<std::string>& args);
ParseOutcome parse_options(int argc, const char* const* argv);

// The running program's file and the folder that holds it, symbolic links
// resolved; empty when the system cannot tell.
std::string executable_path();
std::string executable_dir();

// models/vosk-model-small-ru-0.22 beside the running program.
std::string default_model_path();

}  // namespace voice
