/*
 * Runs the console as a child with a pipe on its standard input and another on its standard
 * output. read_some() is the one place that takes output from the pipe and cuts it into `lines`;
 * line_starting() and wait_exit() both drive it, so neither loses what the other read. Once
 * wait_exit() has stored a status the process is reaped, and its pid is no longer used.
 */
#include "plain_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tools/virtual_microphone/child_process.h"

namespace voice::testing {

PlainConsole::PlainConsole(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& error_log) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // After the duplicates are in place the child drops all four originals. If it kept in[1], its
  // own copy of the write end would hide the end of input from it after close_keys().
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> argv{program, "--plain"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argv_ptrs;
  // Pointers into the strings of `argv`, which must not grow or change from here until the spawn.
  for (auto& arg : argv) argv_ptrs.push_back(arg.data());
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> environment = tools::environment_with(env);
  std::vector<char*> env_ptrs;
  for (auto& entry : environment) env_ptrs.push_back(entry.data());
  env_ptrs.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  // The parent then closes the child's ends: while it held out[1], read_some() could not see the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  // posix_spawn() returns the error number itself, so the message uses `rc` and not errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

PlainConsole::~PlainConsole() {
  // A stored status means the pid was already reaped and may belong to another process by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  ::close(out_);
}

void PlainConsole::press(const std::string& key) {
  const std::string line = key + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the console no longer reads its keys");
}

void PlainConsole::close_keys() {
  if (in_ >= 0) ::close(in_);
  // Marks it closed, so neither a second call nor the destructor closes a descriptor number that
  // has since been reused.
  in_ = -1;
}

void PlainConsole::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Lines passed over are not searched again: after "a", "b", "c" a request for "b" leaves `taken_`
// at 2, and a later one for "a" waits for new output. Lines already read are searched before the
// clock is checked.
std::optional<std::string> PlainConsole::line_starting(const std::string& prefix, double timeout) {
  const double deadline = tools::monotonic_seconds() + timeout;
  while (true) {
    for (; taken_ < lines.size(); ++taken_) {
      if (lines[taken_].rfind(prefix, 0) == 0) return lines[taken_++];
    }
    const double left = deadline - tools::monotonic_seconds();
    // Also gives up before the deadline when the output has ended.
    if (left <= 0 || !read_some(static_cast<int>(left * 1000) + 1)) return std::nullopt;
  }
}

// Keeps reading while it waits, because a console blocked on a full output pipe would never exit.
// Later calls return the stored status.
std::optional<int> PlainConsole::wait_exit(double timeout) {
  const double deadline = tools::monotonic_seconds() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // As a shell reports it: SIGKILL, signal 9, gives 137.
      status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      break;
    }
    if (tools::monotonic_seconds() >= deadline) return std::nullopt;
    read_some(20);
  }
  // Collects what the console wrote just before it exited.
  while (read_some(0)) {
  }
  return status_;
}

// True means that bytes arrived, not that a line is complete; false covers a timeout, the end of
// the output and an error.
bool PlainConsole::read_some(int timeout_ms) {
  pollfd fd{out_, POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n <= 0) return false;
  partial_.append(buffer, static_cast<std::size_t>(n));
  // Reads can end mid-line: "ab\ncd" adds "ab" to `lines` and keeps "cd" until its newline comes.
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  return true;
}

}  // namespace voice::testing
