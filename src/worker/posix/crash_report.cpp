// The crash report on POSIX systems (Linux, macOS): signal handlers, an
// alternate signal stack and glibc's or libSystem's backtrace.
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "worker/crash_report.h"

namespace voice {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int MAX_FRAMES = 64;
// The handler's deepest work is backtrace_symbols_fd: a few KiB, more under the sanitizers.
constexpr std::size_t SIGNAL_STACK_BYTES = 64 * 1024;

// What the handler reads, set once before the handlers are installed and only
// read after. A signal handler reaches nothing else, hence this state outside
// main; fixed arrays, so that nothing the handler reads is ever freed, not
// even by the destructors that run at exit.
struct Installed {
  char version[128] = {};
  char model[4096] = {};
};
Installed installed;
alignas(16) char main_signal_stack[SIGNAL_STACK_BYTES];
// Raised by the first thread that reports; a fault on another thread then
// waits for that report to end the process.
std::atomic<bool> reporting{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void copy_text(char* to, std::size_t room, std::string_view text) {
  const std::size_t size = std::min(text.size(), room - 1);
  std::copy_n(text.data(), size, to);
  to[size] = '\0';
}

void put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A number's digits, made without allocating.
class Digits {
 public:
  static Digits decimal(std::uint64_t value) { return Digits(value, 10, ""); }
  static Digits hex(std::uint64_t value) { return Digits(value, 16, "0x"); }
  std::string_view view() const { return {text_ + begin_, sizeof text_ - begin_}; }

 private:
  Digits(std::uint64_t value, unsigned base, std::string_view prefix) {
    do {
      text_[--begin_] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    for (std::size_t i = prefix.size(); i-- > 0;) text_[--begin_] = prefix[i];
  }
  char text_[24] = {};
  std::size_t begin_ = sizeof text_;
};

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// What the system says about the fault, where it says something useful.
std::string_view fault_kind(int sig, int code) {
  if (sig == SIGSEGV && code == SEGV_MAPERR) return "address not mapped";
  if (sig == SIGSEGV && code == SEGV_ACCERR) return "access not permitted";
  if (sig == SIGBUS && code == BUS_ADRALN) return "misaligned address";
  if (sig == SIGBUS && code == BUS_ADRERR) return "nonexistent physical address";
  if (sig == SIGFPE && code == FPE_INTDIV) return "integer divide by zero";
  if (sig == SIGFPE && code == FPE_INTOVF) return "integer overflow";
  if (sig == SIGILL && code == ILL_ILLOPC) return "illegal opcode";
  return "";
}

// Sent with kill, raise or abort rather than caused by an instruction.
bool sent(const siginfo_t& info) {
  if (info.si_code == SI_USER || info.si_code == SI_QUEUE) return true;
#if defined(SI_TKILL)
  if (info.si_code == SI_TKILL) return true;
#endif
  return false;
}

void put_signal(int sig, const siginfo_t& info) {
  put("signal: ");
  put(signal_name(sig));
  put(" (");
  put(Digits::decimal(static_cast<std::uint64_t>(sig)).view());
  put(")");
  if (sent(info)) {
    if (info.si_pid == ::getpid()) {
      put(", raised by the worker itself");
    } else {
      put(", sent by process ");
      put(Digits::decimal(static_cast<std::uint64_t>(info.si_pid)).view());
    }
  } else {
    put(", address ");
    put(Digits::hex(reinterpret_cast<std::uintptr_t>(info.si_addr)).view());
    const std::string_view kind = fault_kind(sig, info.si_code);
    if (!kind.empty()) {
      put(" (");
      put(kind);
      put(")");
    }
  }
  put("\n");
}

void put_thread() {
  char name[64] = "?";
  std::uint64_t id = 0;
#if defined(__linux__)
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
#elif defined(__APPLE__)
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  ::pthread_threadid_np(nullptr, &id);
#endif
  put("thread: ");
  put(name[0] != '\0' ? name : "?");
  put(" (tid ");
  put(Digits::decimal(id).view());
  put(")\n");
}

void put_backtrace() {
  put("backtrace:\n");
  void* frames[MAX_FRAMES];
  const int count = ::backtrace(frames, MAX_FRAMES);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

// Ends the process by `sig` after the handler returns: the default action
// back in place and the signal raised again, held until the handler returns
// (a fault would also strike again at the same instruction).
void die_by(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  ::raise(sig);
}

extern "C" void report_fatal_signal(int sig, siginfo_t* info, void*) {
  if (reporting.exchange(true)) {
    for (;;) ::pause();
  }
  put(CRASH_REPORT_BEGIN);
  put("\n");
  put_signal(sig, *info);
  put_thread();
  put("version: ");
  put(installed.version);
  put("\nmodel: ");
  put(installed.model);
  put("\n");
  put_backtrace();
  put(CRASH_REPORT_END);
  put("\n");
  die_by(sig);
}

}  // namespace

void install_crash_report(std::string_view version, std::string_view model_folder) {
  copy_text(installed.version, sizeof installed.version, version);
  copy_text(installed.model, sizeof installed.model, model_folder);
  // The first backtrace loads the unwinder (libgcc_s on glibc), which
  // allocates: that happens here, never in the handler.
  void* warm[1];
  ::backtrace(warm, 1);

  stack_t signal_stack{};
  signal_stack.ss_sp = main_signal_stack;
  signal_stack.ss_size = sizeof main_signal_stack;
  ::sigaltstack(&signal_stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = report_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault while reporting ends the process at once, by its own signal.
  sigemptyset(&action.sa_mask);
  for (int sig : FATAL_SIGNALS) sigaddset(&action.sa_mask, sig);
  for (int sig : FATAL_SIGNALS) ::sigaction(sig, &action, nullptr);
}

}  // namespace voice
