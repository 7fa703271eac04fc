// The real-scale synthetic model (synthetic-speech model --real-scale): written
// once per build folder by build/synthetic-speech and reused by every test
// process, since writing it takes seconds and 50 MB. Written again when the
// program is newer than the copy. For test programs that define
// VOICE_WORKER_BUILD_DIR.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "worker/program_run.h"

namespace voice::testing {

inline std::filesystem::path real_scale_model_dir(bool confusable = false) {
  namespace fs = std::filesystem;
  const fs::path build(VOICE_WORKER_BUILD_DIR);
  const fs::path program = build / "synthetic-speech";
  const fs::path dir = build / (confusable ? "real-scale-model-confusable" : "real-scale-model");
  const fs::path stamp = dir / "written-by-synthetic-speech";

  // One writer at a time; the others wait and then find it written.
  const std::string lock_path = dir.string() + ".lock";
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
  std::error_code error;
  const bool current = fs::exists(stamp) && fs::last_write_time(stamp) >= fs::last_write_time(program);
  if (!current) {
    fs::remove_all(dir, error);
    std::vector<std::string> args{"model", dir.string(), "--real-scale"};
    if (confusable) args.emplace_back("--confusable");
    const ProgramRun made = run_program(program.string(), args);
    if (made.exit_code == 0) std::ofstream(stamp) << "complete\n";
    ::close(lock);
    if (made.exit_code != 0) throw std::runtime_error("synthetic-speech --real-scale failed: " + made.err);
    return dir;
  }
  ::close(lock);
  return dir;
}

}  // namespace voice::testing
