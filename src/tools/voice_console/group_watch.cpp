#include "tools/voice_console/group_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace voice::console {
namespace {

constexpr int TERM_GRACE_MS = 2000;
constexpr int POLL_MS = 20;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("cannot watch the demo's processes: " + what + ": " + std::strerror(errno));
}

void sleep_ms(int ms) {
  timespec delay{0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// The forked processes keep nothing of ours open: not the terminal (a test
// reading our output would wait for them) and not the lifeline.
void detach_files(int keep) {
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  long highest = ::sysconf(_SC_OPEN_MAX);
  if (highest < 0 || highest > 65536) highest = 65536;
  for (int fd = 3; fd < highest; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

void set_signals(void (*disposition)(int), std::initializer_list<int> signals) {
  struct sigaction action{};
  sigemptyset(&action.sa_mask);
  action.sa_handler = disposition;
  for (int signal : signals) sigaction(signal, &action, nullptr);
}

[[noreturn]] void anchor_main() {
  detach_files(-1);
  set_signals(SIG_DFL, {SIGTERM, SIGINT, SIGHUP});
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  while (true) ::pause();
}

// True while `group` has members; those that are our children are reaped on
// the way. Members ended but not yet reaped by anyone else count as present.
bool group_present(pid_t group) {
  while (::waitpid(-group, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-group, 0) == 0;
}

// SIGTERM to the group, SIGKILL after TERM_GRACE_MS to whatever is still in
// it (a SIGKILL does ended members no harm); our own children in it are reaped.
void end_group(pid_t group) {
  ::kill(-group, SIGCONT);
  ::kill(-group, SIGTERM);
  for (int waited = 0; waited < TERM_GRACE_MS && group_present(group); waited += POLL_MS) sleep_ms(POLL_MS);
  if (!group_present(group)) return;
  ::kill(-group, SIGKILL);
  while (::waitpid(-group, nullptr, 0) > 0) {
  }
}

[[noreturn]] void watcher_main(int lifeline, pid_t group, const std::filesystem::path& scratch) {
  ::setsid();  // out of the terminal's reach: Ctrl-C and a hang-up go to the console
  detach_files(lifeline);
  // It shares the console's name, so a broad `pkill voice-console` reaches it
  // too; it ends by itself once the console has gone.
  set_signals(SIG_IGN, {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGPIPE});
  set_signals(SIG_DFL, {SIGWINCH});
  char buffer[64];
  while (true) {
    ssize_t n = ::read(lifeline, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  end_group(group);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  ::_exit(0);
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

GroupWatch::GroupWatch(const std::filesystem::path& scratch) : scratch_(scratch) {
  anchor_ = ::fork();
  if (anchor_ < 0) throw failure("fork");
  if (anchor_ == 0) {
    ::setpgid(0, 0);
    anchor_main();
  }
  ::setpgid(anchor_, anchor_);  // both sides, so that the group exists when fork returns

  int lifeline[2];
  if (::pipe(lifeline) != 0) {
    std::runtime_error error = failure("pipe");
    ::kill(anchor_, SIGKILL);
    reap(anchor_);
    throw error;
  }
  ::fcntl(lifeline[1], F_SETFD, FD_CLOEXEC);
  watcher_ = ::fork();
  if (watcher_ == 0) {
    ::close(lifeline[1]);
    watcher_main(lifeline[0], anchor_, scratch);
  }
  ::close(lifeline[0]);
  if (watcher_ < 0) {
    std::runtime_error error = failure("fork");
    ::close(lifeline[1]);
    ::kill(anchor_, SIGKILL);
    reap(anchor_);
    throw error;
  }
  lifeline_ = lifeline[1];
}

GroupWatch::~GroupWatch() {
  // The group is ended here rather than by the watcher: in a session of its
  // own it may get the processor last on a busy machine (consoles were seen
  // waiting over 20 s for theirs to get through its start). Told by the closed
  // lifeline, it finds the group empty and ends by itself. The anchor only
  // pauses: it needs no grace.
  ::kill(anchor_, SIGKILL);
  end_group(anchor_);
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
  ::close(lifeline_);
  ::waitpid(watcher_, nullptr, WNOHANG);
}

}  // namespace voice::console
