#pragma once

// The queue inside a channel: first in, first out, items stored by value in
// chunks, each a vector of items.
//
// Encoding: `chunks_` from `head_` on holds the chunks oldest first (the
// ones before `head_` are taken, emptied shells); the items of a chunk
// are those of its vector from `start` on (the ones before were taken and
// are moved-from shells, destroyed with the vector). A batch a sender hands
// over becomes one chunk as it is, without moving a single item, and a
// receiver that takes a whole chunk takes the vector, so a batch of records
// is built once, where its sender built it, and read where its receiver
// uses it. Single items go into the last chunk while its vector has room,
// else into a new one. So does a batch that comes while a backlog waits
// behind the front chunk, when it fits the room the last chunk's vector has
// left: a sender reserves a whole batch's room for what may be a read of a
// few items, and a backlog of such batches, one vector each, would hold
// that room for every few items queued (a bounded channel would be bounded
// in items, but not in bytes). Moved in, the batch leaves its vector with
// the sender for the next one; the receiver, behind, then takes full
// vectors. A queue of n items holds room for about n, plus the front chunk,
// the last one and the spares. Emptied vectors keep their capacity and wait in
// `spare_` (at most kSpare of them) to become the next sender's batch or
// the next chunk: a channel in its steady state allocates nothing. The
// chunk list is a vector, cleared when the last chunk is taken and moved
// down once the shells are half of it, so that a queue taking and handing
// out one item at a time does not allocate a block of the list every few
// items, as a deque does walking through its blocks.
//
// Not locked: the channel's mutex guards it.

#include <cstddef>
#include <utility>
#include <vector>

namespace velvona {

template <class T>
class ChunkQueue {
 public:
  static constexpr std::size_t kSpare = 4;

  ChunkQueue() = default;
  ChunkQueue(const ChunkQueue &) = delete;
  ChunkQueue &operator=(const ChunkQueue &) = delete;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void push_back(T &&item) {
    if (chunks_.empty() || chunks_.back().full()) chunks_.push_back(Chunk{spare_or(kFirstChunk)});
    chunks_.back().items.push_back(std::move(item));
    ++size_;
  }

  // Takes items[from...] in: into the last chunk while a backlog waits
  // behind the front one and they fit its room, `items` then keeping its
  // own vector, emptied; else as one chunk, `items` getting an empty vector
  // back (a spare one with its capacity, when there is one).
  void push_chunk(std::vector<T> &items, std::size_t from = 0) {
    if (from < items.size()) {
      const std::size_t n = items.size() - from;
      if (chunks_.size() - head_ >= 2) {
        std::vector<T> &last = chunks_.back().items;
        if (last.capacity() - last.size() >= n) {
          for (std::size_t i = from; i < items.size(); ++i) last.push_back(std::move(items[i]));
          size_ += n;
          items.clear();
          return;
        }
      }
      size_ += n;
      chunks_.push_back(Chunk{std::move(items), from});
    }
    items = spare_or(0);
  }

  // Takes items[from...] in as one chunk before every queued one: items a
  // receiver took and gives back, older than all that came since. `items`
  // gets an empty vector back.
  void push_front_chunk(std::vector<T> &items, std::size_t from = 0) {
    if (from < items.size()) {
      size_ += items.size() - from;
      if (head_ > 0) {
        chunks_[--head_] = Chunk{std::move(items), from};
      } else {
        chunks_.insert(chunks_.begin(), Chunk{std::move(items), from});
      }
    }
    items = spare_or(0);
  }

  // Moves the oldest item out. An item that can ask for its own cache
  // lines (a stream record, built on another core) does so for the one
  // after it, which a receiver taking one item at a time moves out next.
  T pop_front() {
    Chunk &c = chunks_[head_];
    T out(std::move(c.items[c.start++]));
    --size_;
    if (c.start == c.items.size()) {
      retire_front();
    } else if constexpr (requires { T::prefetch_read(c.items[c.start]); }) {
      T::prefetch_read(c.items[c.start]);
    }
    return out;
  }

  // Moves up to `max` items to the end of `out`; how many. An empty `out`
  // takes a whole chunk of at most `max` by swapping vectors; otherwise the
  // items are moved one by one, and only from the front chunk, so that the
  // chunks behind it stay whole for the next take to swap.
  // (A queue whose front chunk lost its oldest items to a displacing send
  // would otherwise hand every later batch out item by item while it has
  // a backlog, the costliest way, just when its receiver is behind.)
  std::size_t take(std::vector<T> &out, std::size_t max) {
    if (chunks_.empty() || max == 0) return 0;
    Chunk &c = chunks_[head_];
    if (out.empty() && c.start == 0 && c.items.size() <= max) {
      std::vector<T> emptied = std::move(out);
      out = std::move(c.items);
      size_ -= out.size();
      drop_front_chunk();
      keep_spare(std::move(emptied));
      return out.size();
    }
    const std::size_t left = c.items.size() - c.start;
    std::size_t n = 0;
    for (; n < max && n < left; ++n) out.push_back(pop_front());
    return n;
  }

  // Moves the `n` oldest items (n <= size()) to `trash`, whole chunks as
  // they are.
  void drop_front(std::size_t n, ChunkQueue &trash) {
    while (n) {
      Chunk &c = chunks_[head_];
      const std::size_t here = c.items.size() - c.start;
      if (c.start == 0 && here <= n) {
        trash.size_ += here;
        trash.chunks_.push_back(std::move(c));
        drop_front_chunk();
        size_ -= here;
        n -= here;
      } else {
        trash.push_back(pop_front());
        --n;
      }
    }
  }

  // Keeps `v` (emptied) as a spare while there are fewer than kSpare and
  // it has room; false, `v` untouched, when it is not kept.
  bool offer_spare(std::vector<T> &v) {
    if (!v.capacity() || spare_.size() >= kSpare) return false;
    v.clear();
    spare_.push_back(std::move(v));
    return true;
  }

  // Moves the spares beyond the first `keep` to `out`, for the caller to
  // free outside its lock.
  void shed_spares(std::size_t keep, std::vector<std::vector<T>> &out) {
    while (spare_.size() > keep) {
      out.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }

  // The items the vectors of the queue and its spares have room for: what
  // it holds in memory, counted in items.
  std::size_t room() const noexcept {
    std::size_t n = 0;
    for (const Chunk &c : chunks_) n += c.items.capacity();
    for (const std::vector<T> &v : spare_) n += v.capacity();
    return n;
  }

  void swap(ChunkQueue &o) noexcept {
    chunks_.swap(o.chunks_);
    std::swap(head_, o.head_);
    spare_.swap(o.spare_);
    std::swap(size_, o.size_);
  }

 private:
  static constexpr std::size_t kFirstChunk = 16;

  struct Chunk {
    std::vector<T> items;
    std::size_t start = 0;
    // Another item would make the vector move the ones it holds.
    bool full() const { return items.size() == items.capacity(); }
  };

  std::vector<T> spare_or(std::size_t reserve) {
    std::vector<T> v;
    if (!spare_.empty()) {
      v = std::move(spare_.back());
      spare_.pop_back();
    } else if (reserve) {
      v.reserve(reserve);
    }
    return v;
  }

  void keep_spare(std::vector<T> &&v) {
    v.clear();
    if (v.capacity() && spare_.size() < kSpare) spare_.push_back(std::move(v));
  }

  void retire_front() {
    std::vector<T> done = std::move(chunks_[head_].items);
    drop_front_chunk();
    keep_spare(std::move(done));
  }

  // The front chunk (taken: its items are moved out) leaves the list.
  // Either no chunk is left, and the list is cleared, its capacity kept,
  // or head_ stays below the list's size.
  void drop_front_chunk() {
    ++head_;
    if (head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
    } else if (head_ >= kMinShellsMoved && 2 * head_ >= chunks_.size()) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + (std::ptrdiff_t)head_);
      head_ = 0;
    }
  }

  static constexpr std::size_t kMinShellsMoved = 16;

  std::vector<Chunk> chunks_;
  std::size_t head_ = 0;
  std::vector<std::vector<T>> spare_;
  std::size_t size_ = 0;
};

}  // namespace velvona
