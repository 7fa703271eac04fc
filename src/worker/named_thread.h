// The worker's own threads, made with a stack size chosen for their code, a
// name that the system's tools show, and a stack of their own for signal
// handlers (the crash report's).
//
// std::thread takes the platform's default stack: 8 MiB for a new thread on
// Linux but 512 KiB on macOS, so a thread that fits on one could overflow on
// the other. Each of our threads therefore states what it needs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace voice {

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread with a stack of `stack_bytes` (rounded up to
  // whole pages) named `name`; Linux keeps the first 15 bytes of the name.
  // Throws std::system_error when the thread cannot be made (also for a stack
  // below the system's minimum).
  NamedThread(std::string name, std::size_t stack_bytes, std::function<void()> body);
  // Moving onto a running thread first waits for that thread.
  NamedThread(NamedThread&& other) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Waits for the thread unless it has been joined.
  ~NamedThread() = default;

  bool joinable() const { return native_ != nullptr; }
  void join() { native_.reset(); }

 private:
  struct Native;  // the system's handle of the thread
  // Waits for the thread to end and lets go of its handle.
  struct Join {
    void operator()(Native* native) const noexcept;
  };
  std::unique_ptr<Native, Join> native_;
};

}  // namespace voice
