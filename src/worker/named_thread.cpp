/*
 * Starts a named POSIX thread with a stack of a chosen size. The constructor packs the name and
 * body into a Start on the heap and hands it to run_start, which names the new thread from inside
 * and then runs the body.
 */
#include "worker/named_thread.h"

#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

namespace voice {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void name_this_thread(const std::string& name) {
#if defined(__APPLE__)
  // macOS names only the calling thread.
  pthread_setname_np(name.c_str());
#else
  // Linux refuses a name longer than 15 bytes outright, so it is cut: "voice-model-proof" becomes
  // "voice-model-pro".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

extern "C" void* run_start(void* raw) {
  // Takes over the record that the constructor released, and frees it once the body returns.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  name_this_thread(start->name);
  start->body();
  return nullptr;
}

// In whole pages: macOS refuses any other size.
std::size_t whole_pages(std::size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // With 4096-byte pages, 65537 becomes 69632 (17 pages), while 65536 stays as it is.
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

NamedThread::NamedThread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  }
  int error = pthread_attr_setstacksize(&attributes, whole_pages(stack_bytes));
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  // Until this succeeds the constructor still owns the record, so a failure frees it; after
  // success the thread may already have deleted it, and it must not be read here.
  if (error == 0) error = pthread_create(&handle_, &attributes, run_start, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start thread " + start->name);
  start.release();  // the thread owns it now
  started_ = true;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (started_) join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (started_) join();
}

void NamedThread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace voice
