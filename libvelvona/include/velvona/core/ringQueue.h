#pragma once

// The queue inside a channel: first in, first out, items stored by value in
// one circular buffer.
//
// Encoding: `slots_` holds capacity() raw slots, a power of two; the items
// are the `size_` slots from `head_` on, wrapping at the end. The buffer
// doubles (moving the items into a new one, oldest first at slot 0) when a
// push finds it full, and is never shrunk, so a queue that once held n
// items keeps room for them and a queue that stays short allocates once.
// Unlike a deque of large items, a push or a pop allocates nothing once
// the buffer is big enough.
//
// Not locked: the channel's mutex guards it.

#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace velvona {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue &) = delete;
  RingQueue &operator=(const RingQueue &) = delete;
  RingQueue(RingQueue &&o) noexcept { swap(o); }
  RingQueue &operator=(RingQueue &&o) noexcept {
    RingQueue gone(std::move(o));
    swap(gone);
    return *this;
  }
  ~RingQueue() { clear(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }

  T &front() noexcept { return *at(head_); }

  template <class... A>
  T &emplace_back(A &&...args) {
    if (size_ == cap_) grow(cap_ ? cap_ * 2 : kFirst);
    T *p = ::new (static_cast<void *>(at(head_ + size_))) T(std::forward<A>(args)...);
    ++size_;
    return *p;
  }
  void push_back(T &&item) { emplace_back(std::move(item)); }

  // Moves the oldest item out.
  T pop_front() {
    T *p = at(head_);
    T out(std::move(*p));
    p->~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    return out;
  }

  void clear() noexcept {
    while (size_) {
      at(head_)->~T();
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
    head_ = 0;
  }

  void swap(RingQueue &o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
  }

  // Room for at least n items without a further allocation.
  void reserve(std::size_t n) {
    if (n > cap_) grow(std::bit_ceil(n));
  }

 private:
  static constexpr std::size_t kFirst = 8;
  struct Slot {
    alignas(T) unsigned char bytes[sizeof(T)];
  };

  T *at(std::size_t i) noexcept {
    return std::launder(reinterpret_cast<T *>(slots_[i & (cap_ - 1)].bytes));
  }

  void grow(std::size_t cap) {
    std::unique_ptr<Slot[]> next(new Slot[cap]);
    for (std::size_t i = 0; i < size_; ++i) {
      T *from = at(head_ + i);
      ::new (static_cast<void *>(next[i].bytes)) T(std::move(*from));
      from->~T();
    }
    slots_ = std::move(next);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velvona
