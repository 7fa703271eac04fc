#include "worker/owner.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace voice {

int parent_pid() { return static_cast<int>(::getppid()); }

bool orphaned(int launch_parent) { return launch_parent == 1; }

bool parent_gone(int launch_parent) { return parent_pid() != launch_parent; }

bool owner_gone(int pid) {
  // kill(0 or negative, 0) would probe process groups, not a process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void exit_now(int status) { ::_exit(status); }

int process_id() { return static_cast<int>(::getpid()); }

}  // namespace voice
