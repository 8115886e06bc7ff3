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
// The time-outs of the channel waits begun while the loop drains (a
// request's wait for its reply) are the queue's own deadlines: a map kept
// earliest first and a timerfd the loop also watches, set for the earliest
// one, so that a reply wait wakes no runtime worker to arm or cancel a
// timer. The timerfd is moved earlier only: a cancelled deadline leaves it
// set, and the loop then wakes once for nothing and sets it for the next.
// Other timers of the operations live on the shared runtime's context (its
// workers run them; their handlers come back through the queue).
//
// A loop that is closed drains nothing more, and one whose thread is held
// in a blocking call drains nothing meanwhile (that call may wait for a
// lock an operation on the queue holds). While handlers or deadlines wait,
// a check on the runtime's workers looks every kWatchPeriod whether the
// loop has drained since the last look. When it has not, what is queued
// runs on the workers instead, and so do the deadlines passed a whole
// period ago; when `loop_gone` also says the loop is closed, the queue is
// orphaned and whatever is posted to it afterwards goes to the workers too,
// so that the operations end and their futures are completed with the
// loop's error. An orphaned queue takes no new deadlines, and the check
// fires the ones it still has when they pass.
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "velvona/core/loopDeadlines.h"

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

class LoopQueue final : public LoopDeadlines {
 public:
  static constexpr std::chrono::milliseconds kWatchPeriod{200};

  // Null when no eventfd or timerfd could be made (errno kept).
  // `loop_gone` is asked on a runtime worker, without any lock of the
  // queue's held.
  static std::shared_ptr<LoopQueue> create(asio::io_context &timers,
                                           std::function<bool()> loop_gone);
  ~LoopQueue() override;
  LoopQueue(const LoopQueue &) = delete;
  LoopQueue &operator=(const LoopQueue &) = delete;

  // The loop watches all three and drains on each: fd and timer_fd with
  // drain(Wake::Queue), lead_fd (-1 when none could be made) with
  // drain(Wake::Lead).
  int fd() const noexcept { return fd_; }
  int timer_fd() const noexcept { return timer_fd_; }
  int lead_fd() const noexcept { return lead_fd_; }
  asio::io_context &timers() const noexcept { return timers_; }
  // True once the loop was found closed. Any thread.
  bool orphaned() const noexcept { return orphaned_.load(std::memory_order_acquire); }
  // True while the calling thread drains this queue: the loop's own
  // thread, inside its callback. Any thread.
  bool draining_here() const noexcept;
  // Marks the calling thread as draining the queue for its scope (drain
  // does, and so may the loop's thread just before it drains): what the
  // thread pushes meanwhile is run by that drain, so the push writes no
  // fd, which the drain would only read back. The loop's thread.
  class DrainScope {
   public:
    explicit DrainScope(const LoopQueue &q) noexcept;
    ~DrainScope();
    DrainScope(const DrainScope &) = delete;
    DrainScope &operator=(const DrainScope &) = delete;

   private:
    const LoopQueue *prev_;
  };
  // Any thread; never waits for the loop. Inside a DrainScope of this
  // queue the fd is left alone: the drain runs the handler.
  void push(LoopHandler h);
  // What a drain was started by: the loop saw fd or timer_fd ready (fd's
  // count is read back), a call that starts an operation (fd is read only
  // when a push wrote it), or the loop saw lead_fd ready: the sessions it
  // reports are read first (bind::MqClient::read_parked), so that the
  // replies they bring resume their operations in this drain.
  enum class Wake { Queue, Call, Lead };
  // Fires the deadlines that have passed, then runs what is queued, and
  // what those handlers queue in turn, up to a bound of rounds (the rest
  // wakes the loop again). The loop's thread, without the interpreter lock.
  void drain(Wake by = Wake::Queue);

  // LoopDeadlines. Any thread.
  std::optional<Key> add(std::chrono::steady_clock::time_point at,
                         std::function<void()> fire) override;
  void cancel(const Key &key) noexcept override;
  // The session's socket is read by this loop while it is parked (lead_fd).
  void reply_wait_starts(const bind::MqClient &mq) override;
  // Deadlines not yet fired nor cancelled (tests). Any thread.
  std::size_t deadlines_pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  LoopQueue(asio::io_context &timers, int fd, int timer_fd, int lead_fd,
            std::function<bool()> loop_gone)
      : timers_(timers),
        fd_(fd),
        timer_fd_(timer_fd),
        lead_fd_(lead_fd),
        loop_gone_(std::move(loop_gone)),
        watch_(timers) {}
  void signal();
  // Runs `h` as the queue's only running handler: the operations on the
  // queue run on its executor without a strand, and a handler given to
  // the workers must not run beside one the loop's thread is running (or
  // beside another given to them). Recursive: a handler may end up in a
  // call that drains the queue again on the same thread.
  void run_one(LoopHandler &h);
  // Posts `h` to the workers, to run under run_mu_.
  void post_to_workers(LoopHandler h);
  void arm_watch(Clock::duration after);
  void on_watch();
  void hand_to_workers(bool for_good);
  // Runs the deadlines due at `now` on the calling thread, outside mu_.
  void fire_due(Clock::time_point now);
  // Sets the timerfd for `at` (Clock::time_point::max(): disarms it). Under mu_.
  void set_timer_locked(Clock::time_point at);

  asio::io_context &timers_;
  const int fd_;
  const int timer_fd_;
  const int lead_fd_;
  // Names this queue's lead_fd to the sessions it parks (a descriptor's
  // number may come back for another loop's set).
  const std::uint64_t id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<std::uint64_t> next_id_{1};
  std::function<bool()> loop_gone_;
  std::weak_ptr<LoopQueue> self_;
  mutable std::mutex mu_;
  std::recursive_mutex run_mu_;     // held while a handler runs (run_one)
  std::vector<LoopHandler> items_;  // under mu_
  // Under mu_. Keyed by (time, sequence): begin() is the earliest, and a
  // cancel finds its entry by the key add returned.
  std::map<Key, std::function<void()>> deadlines_;
  std::uint64_t next_deadline_ = 1;             // under mu_
  Clock::time_point timer_at_ = Clock::time_point::max();  // under mu_: what the timerfd is set for
  // Under mu_: the fd was written since the last drain, or the loop's
  // thread is draining (or about to, DrainScope) and will look again.
  bool signalled_ = false;
  // Under mu_: the fd may hold a count the next drain reads back (a drain
  // inside a DrainScope usually finds none, and skips the read).
  bool written_ = false;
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
