/*
 * Holds the waiting requests in a vector behind one mutex, appended at the back and taken from the
 * front. Refreshes never stand side by side and there is at most one control, so at most three
 * requests wait. The cancel flag changes under the same lock as the control it came with.
 */
#include "worker/control_inbox.h"

#include <algorithm>

namespace voice {
namespace {

bool is_control(const DeferredRequest& request) { return request.kind == DeferredRequest::Kind::control; }

}  // namespace

void ControlInbox::defer_control(const ControlRequest& control, bool cancels) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The new control joins at the back, not in the old one's place: refresh, control 5, refresh
  // becomes refresh, control 6.
  std::erase_if(waiting_, is_control);
  // Two refreshes that the removed control stood between are one refresh now.
  auto twin = std::adjacent_find(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
    return !is_control(a) && !is_control(b);
  });
  if (twin != waiting_.end()) waiting_.erase(twin);
  waiting_.push_back({DeferredRequest::Kind::control, control});
  // A replacement that does not cancel must not lower a cancel already raised.
  cancel_ = cancel_ || cancels;
}

void ControlInbox::defer_refresh() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!waiting_.empty() && !is_control(waiting_.back())) return;
  waiting_.push_back({DeferredRequest::Kind::refresh_devices, {}});
}

std::optional<std::int64_t> ControlInbox::deferred_generation() const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const DeferredRequest& request : waiting_)
    if (is_control(request)) return request.control.generation;
  return std::nullopt;
}

bool ControlInbox::cancel_raised() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return cancel_;
}

std::optional<DeferredRequest> ControlInbox::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (waiting_.empty()) return std::nullopt;
  DeferredRequest oldest = std::move(waiting_.front());
  waiting_.erase(waiting_.begin());
  if (is_control(oldest)) cancel_ = false;
  return oldest;
}

}  // namespace voice
