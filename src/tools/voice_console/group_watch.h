// A process group for a program's helpers that ends with the program, however
// the program ends: on SIGKILL too, when no destructor runs.
//
// An anchor process keeps the group in existence; a watcher in a session of
// its own blocks on a pipe whose only writer is this process. End of file on
// the pipe (this process gone, or the watch destroyed) makes the watcher
// send SIGTERM to the group, SIGKILL after 2 s to whatever is still in it, and
// remove a scratch folder. The watcher ignores the terminal's signals and
// SIGTERM; only the pipe ends it. Plain POSIX, no parent-death signal: it works on
// macOS as on Linux.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace voice::console {

class GroupWatch {
 public:
  // Forks the anchor and the watcher; call it while this process has one
  // thread. Throws std::runtime_error with the cause when a fork or the pipe fails.
  explicit GroupWatch(const std::filesystem::path& scratch);
  // Ends what is left in the group as the watcher would, removes the scratch
  // folder and returns without waiting for the watcher, which then finds
  // nothing left to do and ends by itself (reaped by init once we are gone).
  ~GroupWatch();
  GroupWatch(const GroupWatch&) = delete;
  GroupWatch& operator=(const GroupWatch&) = delete;

  // Helpers started into this group end with this process.
  pid_t group() const { return anchor_; }

 private:
  std::filesystem::path scratch_;
  pid_t anchor_ = -1;
  pid_t watcher_ = -1;
  int lifeline_ = -1;  // the pipe's write end, close-on-exec so that no helper holds it
};

}  // namespace voice::console
