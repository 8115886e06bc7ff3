#pragma once
// The handlers of VelvonaAsync operations that an asyncio loop's own thread
// runs: a queue per loop, an eventfd the loop watches (add_reader), and an
// Asio executor that puts a handler on the queue. Any thread may post,
// without the interpreter lock: the first handler queued after a drain
// writes the eventfd once, and the loop wakes and drains the whole queue in
// one callback. So a reply read by the messaging context thread resumes
// its operation on the loop's thread with one wake-up, and several replies
// that arrive together cost one.
//
//   LoopQueue *q = ...;                       // from loop_queue_of(loop)
//   asio::co_spawn(LoopExecutor(q), op(), handler);
//   q->drain();                               // the loop's thread
//
// Timers of the operations live on the shared runtime's context (its
// workers run them; their handlers come back through the queue).
//
// A loop that is closed drains nothing more, and one whose thread is held
// in a blocking call drains nothing meanwhile (that call may wait for a
// lock an operation on the queue holds). While handlers wait, a check on
// the runtime's workers looks every kWatchPeriod whether the loop has
// drained since the last look. When it has not, what is queued runs on the
// workers instead; when `loop_gone` also says the loop is closed, the
// queue is orphaned and whatever is posted to it afterwards goes to the
// workers too, so that the operations end and their futures are completed
// with the loop's error.
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace velvona::py {

// A move-only nullary callable (an Asio handler).
class LoopHandler {
 public:
  template <class F>
  explicit LoopHandler(F &&f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F &&f) : fn(std::move(f)) {}
    explicit Impl(const F &f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class LoopQueue {
 public:
  static constexpr std::chrono::milliseconds kWatchPeriod{200};

  // Null when no eventfd could be made (errno kept). `loop_gone` is asked
  // on a runtime worker, without any lock of the queue's held.
  static std::shared_ptr<LoopQueue> create(asio::io_context &timers,
                                           std::function<bool()> loop_gone);
  ~LoopQueue();
  LoopQueue(const LoopQueue &) = delete;
  LoopQueue &operator=(const LoopQueue &) = delete;

  int fd() const noexcept { return fd_; }
  asio::io_context &timers() const noexcept { return timers_; }
  // True once the loop was found closed. Any thread.
  bool orphaned() const noexcept { return orphaned_.load(std::memory_order_acquire); }
  // True while the calling thread drains this queue: the loop's own
  // thread, inside its callback. Any thread.
  bool draining_here() const noexcept;
  // Any thread; never waits for the loop.
  void push(LoopHandler h);
  // Runs what is queued, and what those handlers queue in turn, up to a
  // bound of rounds (the rest wakes the loop again). The loop's thread,
  // without the interpreter lock.
  void drain();

 private:
  LoopQueue(asio::io_context &timers, int fd, std::function<bool()> loop_gone)
      : timers_(timers), fd_(fd), loop_gone_(std::move(loop_gone)), watch_(timers) {}
  void signal();
  void arm_watch();
  void on_watch();
  void hand_to_workers(bool for_good);

  asio::io_context &timers_;
  const int fd_;
  std::function<bool()> loop_gone_;
  std::weak_ptr<LoopQueue> self_;
  std::mutex mu_;
  std::vector<LoopHandler> items_;  // under mu_
  bool signalled_ = false;          // under mu_: the fd was written since the last drain
  std::uint64_t drains_ = 0;        // under mu_
  std::uint64_t seen_drains_ = 0;   // under mu_: drains_ at the last look
  bool watching_ = false;           // under mu_; the watch timer is touched by one side at a time
  std::atomic<bool> orphaned_{false};
  asio::steady_timer watch_;
};

// The executor of a loop's queue. Never runs a handler inline.
class LoopExecutor {
 public:
  explicit LoopExecutor(std::shared_ptr<LoopQueue> q) noexcept : q_(std::move(q)) {}

  asio::execution_context &query(asio::execution::context_t) const noexcept { return q_->timers(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  LoopExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  LoopExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
  LoopExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return *this;
  }
  LoopExecutor prefer(asio::execution::relationship_t::fork_t) const noexcept { return *this; }
  LoopExecutor prefer(asio::execution::relationship_t::continuation_t) const noexcept {
    return *this;
  }

  template <class F>
  void execute(F &&f) const {
    q_->push(LoopHandler(std::forward<F>(f)));
  }

  friend bool operator==(const LoopExecutor &a, const LoopExecutor &b) noexcept {
    return a.q_ == b.q_;
  }
  friend bool operator!=(const LoopExecutor &a, const LoopExecutor &b) noexcept {
    return a.q_ != b.q_;
  }

 private:
  std::shared_ptr<LoopQueue> q_;
};

}  // namespace velvona::py
