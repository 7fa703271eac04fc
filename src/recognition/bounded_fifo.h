// A first-in-first-out buffer of fixed capacity: appending to a full one drops
// the oldest entry. Storage is allocated once, so steady use never allocates.
#pragma once

#include <cstddef>
#include <vector>

namespace voice {

template <typename T>
class BoundedFifo {
 public:
  explicit BoundedFifo(std::size_t capacity) : slots_(capacity) {}

  void push(T value) {
    if (slots_.empty()) return;
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    if (size_ < slots_.size()) {
      ++size_;
    } else {
      head_ = (head_ + 1) % slots_.size();
    }
  }
  // Drops the oldest entry, if any.
  void pop_front() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  bool empty() const { return size_ == 0; }
  // Entry i counted from the oldest.
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  T& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  template <typename Predicate>
  bool any_of(Predicate&& predicate) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (predicate((*this)[i])) return true;
    }
    return false;
  }

 private:
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace voice
