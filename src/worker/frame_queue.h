// The only channel from PortAudio's callback thread to the main thread: a
// bounded single-producer/single-consumer queue of captured blocks whose put
// and take never wait, never lock and never allocate.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace voice {

constexpr std::size_t CAPTURED_BYTES = 640;
// A frame that waited longer than this before the main loop took it is dropped,
// and the recognizer reset: its command would come too late to be of use.
constexpr double STALE_FRAME_SECONDS = 0.5;

// One captured block. Slots are fixed at one frame of 640 bytes; `size` keeps
// the length PortAudio delivered, so a block of another size still travels to
// the drain (which skips it) even though only its first 640 bytes are kept.
struct CapturedFrame {
  std::int64_t generation = 0;
  double captured = 0.0;  // monotonic seconds when the callback ran
  std::size_t size = 0;
  std::array<std::uint8_t, CAPTURED_BYTES> pcm{};
};

template <std::size_t Capacity>
class FrameQueue {
 public:
  static constexpr std::size_t capacity = Capacity;

  // Producer side only. False when the queue is full: the block is dropped.
  bool put(std::int64_t generation, double captured, const void* bytes, std::size_t size) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    CapturedFrame& slot = slots_[tail % Capacity];
    slot.generation = generation;
    slot.captured = captured;
    slot.size = size;
    std::memcpy(slot.pcm.data(), bytes, size < CAPTURED_BYTES ? size : CAPTURED_BYTES);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side only. False when the queue is empty at the moment of asking.
  bool take(CapturedFrame& out) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    out = slots_[head % Capacity];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Either side; exact only when the other side is idle.
  std::size_t size() const noexcept {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

 private:
  // Memory order: each index has one writer. The producer fills a slot and
  // then publishes it with a release store of `tail_`; the consumer's acquire
  // load of `tail_` makes the slot's bytes visible before it copies them. In
  // the other direction the consumer's release store of `head_` happens after
  // its copy, and the producer's acquire load of `head_` orders that copy
  // before any rewrite of the slot. The counters only grow; at 50 blocks a
  // second a 64-bit counter never wraps.
  std::array<CapturedFrame, Capacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace voice
