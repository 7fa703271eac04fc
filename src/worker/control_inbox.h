// What the guardian takes in from the game while the main thread is inside a
// blocking call, handed to the main thread in the order it arrived.
//
// The newest control wins: a control replaces the one deferred before it, and
// the main thread takes everything waiting here before it reads a datagram
// that came later. A cancel of the open under way, raised with a control,
// stays raised until the main thread takes that control (or the one that
// replaced it), so an open made meanwhile for an older control is given up.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "worker/datagram.h"

namespace voice {

struct DeferredRequest {
  enum class Kind { control, refresh_devices };
  Kind kind = Kind::control;
  ControlRequest control;  // for Kind::control
};

class ControlInbox {
 public:
  // Defers `control`, replacing a deferred one; `cancels` raises the cancel.
  void defer_control(const ControlRequest& control, bool cancels);
  // Defers a device refresh; one right behind another waiting refresh adds nothing.
  void defer_refresh();

  // The generation of the deferred control, if one waits.
  std::optional<std::int64_t> deferred_generation() const;
  // True while a control that cancels the open under way waits or is replaced.
  bool cancel_raised() const;

  // The oldest request, or nothing. Taking a control lowers the cancel.
  std::optional<DeferredRequest> take();

 private:
  mutable std::mutex mutex_;
  std::vector<DeferredRequest> waiting_;  // arrival order; at most one control
  bool cancel_ = false;
};

}  // namespace voice
