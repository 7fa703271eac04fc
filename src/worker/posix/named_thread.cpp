#include "worker/named_thread.h"

#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

namespace voice {
namespace {

// Signal handlers on this thread run on a stack of their own, so that the
// crash report (crash_report.h) is still written after the thread's own stack
// overflowed.
constexpr std::size_t SIGNAL_STACK_BYTES = 64 * 1024;

struct Start {
  std::string name;
  std::function<void()> body;
};

// Puts the thread's previous signal stack back when it goes: a sanitizer's
// runtime frees the one it made when the thread ends.
class SignalStack {
 public:
  SignalStack() : memory_(std::make_unique<char[]>(SIGNAL_STACK_BYTES)) {
    stack_t ours{};
    ours.ss_sp = memory_.get();
    ours.ss_size = SIGNAL_STACK_BYTES;
    installed_ = sigaltstack(&ours, &previous_) == 0;
  }
  ~SignalStack() {
    if (installed_) sigaltstack(&previous_, nullptr);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
  stack_t previous_{};
  bool installed_ = false;
};

void name_this_thread(const std::string& name) {
#if defined(__APPLE__)
  // macOS names only the calling thread.
  pthread_setname_np(name.c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

extern "C" void* run_start(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  name_this_thread(start->name);
  SignalStack signal_stack;
  start->body();
  return nullptr;
}

// In whole pages: macOS refuses any other size.
std::size_t whole_pages(std::size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

struct NamedThread::Native {
  pthread_t handle{};
};

NamedThread::NamedThread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  }
  int error = pthread_attr_setstacksize(&attributes, whole_pages(stack_bytes));
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t handle{};
  if (error == 0) error = pthread_create(&handle, &attributes, run_start, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start thread " + start->name);
  start.release();  // the thread owns it now
  native_.reset(new Native{handle});
}

void NamedThread::Join::operator()(Native* native) const noexcept {
  pthread_join(native->handle, nullptr);
  delete native;
}

}  // namespace voice
