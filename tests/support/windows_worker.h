// The live tests against the Windows build of the worker, run under Wine.
// With VOICE_WORKER_WINDOWS_BUILD naming the Windows build folder
// (build-windows/, made by scripts/cross-windows) and VOICE_WORKER_WINE the
// program that runs a Windows program there (scripts/wine), the tests that
// start the worker start voice-worker.exe of that build instead, with a
// Windows process standing in for the game as its owner: the Windows worker
// can only watch Windows processes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "worker/system_words.h"

namespace voice::testing {

// The Windows build folder, or nothing when the tests run the Linux worker.
std::optional<std::string> windows_build();

// What runs `program`: itself, or for a Windows program (".exe") Wine and it.
std::vector<std::string> command_line(const std::string& program);

#ifdef VOICE_WORKER_BUILD_DIR
// This build's worker, or the Windows build's under Wine.
inline std::string worker_program() {
  if (std::optional<std::string> windows = windows_build()) return *windows + "/voice-worker.exe";
  return std::string(VOICE_WORKER_BUILD_DIR) + "/voice-worker";
}
#endif

// Seconds allowed for the worker's start-up, from its launch to the end of its
// start-up: under Wine every process (the worker, then its model proof) takes
// seconds to start before any code of ours runs.
double start_up_allowance();

// The player's words about the operating system that the worker under test speaks.
const SystemWords& tested_system_words();


}  // namespace voice::testing
