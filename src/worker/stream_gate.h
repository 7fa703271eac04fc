// The door between one PortAudio stream's callback and the worker. PortAudio
// calls back no more once a stream has stopped, but a stream whose stop or
// close failed gives no such promise: closing its gate makes sure that it
// never again puts a frame into the queue that the next stream fills.
// The callback side never waits and never locks.
#pragma once

#include <atomic>
#include <thread>

namespace voice {

class StreamGate {
 public:
  // Callback side: true when the callback may go on; each true is followed
  // by one `leave`.
  bool enter() noexcept {
    // Counted in before the gate is looked at: a callback that saw the gate
    // open and only then counted itself in could get in after `close` had
    // found nobody inside and returned.
    inside_.fetch_add(1);
    if (!closed_.load()) return true;
    inside_.fetch_sub(1);
    return false;
  }
  void leave() noexcept { inside_.fetch_sub(1); }

  // Worker side: from now on `enter` fails; returns once a callback that got
  // in before has left (a callback only copies one block, so this is short).
  void close() noexcept {
    closed_.store(true);
    while (inside_.load() != 0) std::this_thread::yield();
  }

 private:
  // Both sides use sequentially consistent order: either `close` sees the
  // callback inside, or the callback sees the gate closed.
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace voice
