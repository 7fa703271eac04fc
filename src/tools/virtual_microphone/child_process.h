// Helper programs started with posix_spawn and owned by one object each.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace voice::tools {

double monotonic_seconds();

// This process's environment with `overrides` (NAME=VALUE) replacing or
// extending it, as NAME=VALUE entries.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// A child process started with posix_spawn; killed and reaped when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  // argv[0] without a slash is looked up on PATH. `env` entries (NAME=VALUE)
  // override or extend this process's environment. Standard input is
  // /dev/null; standard output and error go to `log_path` ("/dev/null" when
  // empty). `process_group`: -1 stays in ours, 0 leads a new one, a positive
  // id joins that group. Throws std::runtime_error naming the program when it
  // cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& log_path = "", pid_t process_group = -1);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int sig) const;
  // Exit status (128 + signal number for a killed child), or nothing when the
  // child is still running after `timeout` seconds.
  std::optional<int> wait_exit(double timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace voice::tools
