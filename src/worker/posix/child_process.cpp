/*
 * Runs another program to its end and reports how it ended, with the tail of its standard error.
 * run_to_end makes a pipe, spawn starts the child with its standard error on it, read_all drains
 * it until it closes, and only then is the child waited for. Both that order and the closing of
 * the parent's write end keep the two processes from waiting on each other.
 */
#include "worker/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace voice {
namespace {

// Both ends close on exec; the child gets the write end as its standard error
// through the spawn's file actions alone.
void make_pipe(int ends[2]) {
  if (pipe(ends) != 0) throw std::runtime_error(std::strerror(errno));
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  fcntl(ends[1], F_SETFD, FD_CLOEXEC);
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, int error_out) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The duplicate does not carry the close-on-exec flag, so standard error survives the exec while
  // the pipe's original ends close.
  posix_spawn_file_actions_adddup2(&files, error_out, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // The child would otherwise inherit the calling thread's blocked signals.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // nothing but the three descriptors above
#endif
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change or go away before posix_spawn
  // returns.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int error = posix_spawn(&child, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns its error number rather than setting errno.
  if (error != 0) throw std::runtime_error(std::strerror(error));
  return child;
}

std::string read_all(int fd, std::size_t kept_bytes) {
  std::string kept;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    kept.append(buffer, static_cast<std::size_t>(n));
    // Trimming only past twice the limit saves moving the text on every read. With a limit of
    // 8192, 20480 bytes are cut to the last 8192, and up to 16384 can be returned.
    if (kept.size() > 2 * kept_bytes) kept.erase(0, kept.size() - kept_bytes);
  }
  return kept;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGKILL: return "SIGKILL";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

ProgramEnd run_to_end(const std::string& program, const std::vector<std::string>& args, std::size_t kept_bytes) {
  int pipe_ends[2];
  make_pipe(pipe_ends);
  pid_t child = -1;
  try {
    child = spawn(program, args, pipe_ends[1]);
  } catch (...) {
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    throw;
  }
  // While this process holds a write end, the read below would never see the end of the output.
  close(pipe_ends[1]);
  ProgramEnd end;
  // Read before waiting: a child that fills the pipe blocks until someone reads, and would never
  // end.
  end.error_output = read_all(pipe_ends[0], kept_bytes);
  close(pipe_ends[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::strerror(errno));
  }
  // A signal leaves exit_code unset, which is how throw_cause recognises a crash.
  if (WIFSIGNALED(wait_status)) {
    end.crash = signal_name(WTERMSIG(wait_status));
  } else {
    end.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
  return end;
}

}  // namespace voice
