/*
 * Reads the environment anew on each call to tell whether a Windows build is under test, and fits
 * launch command, start-up time and wording to it.
 */
#include "support/windows_worker.h"

#include <cstdlib>

namespace voice::testing {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool ends_with(const std::string& text, const std::string& tail) {
  // The size check must come first: for a shorter text the subtraction would wrap and compare
  // would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<std::string> windows_build() { return environment("VOICE_WORKER_WINDOWS_BUILD"); }

std::vector<std::string> command_line(const std::string& program) {
  // The name alone decides, whatever windows_build() says: "a.exe" gives {"wine", "a.exe"} unless
  // VOICE_WORKER_WINE names another runner.
  if (!ends_with(program, ".exe")) return {program};
  return {environment("VOICE_WORKER_WINE").value_or("wine"), program};
}

double start_up_allowance() { return windows_build() ? 30.0 : 10.0; }

const SystemWords& tested_system_words() { return windows_build() ? WINDOWS_WORDS : MACOS_WORDS; }

}  // namespace voice::testing
