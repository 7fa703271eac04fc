#include "worker/named_thread.h"

#include <pthread.h>
#include <unistd.h>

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
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

extern "C" void* run_start(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  name_this_thread(start->name);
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
