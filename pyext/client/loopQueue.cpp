#include "client/loopQueue.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>

#include <asio/post.hpp>

#include "mqbind/mqclient.h"
#include "velvona/log.h"

namespace velvona::py {

namespace {
constexpr char kTarget[] = "_core::awaitable";
// Rounds of one drain: handlers that keep queueing more yield the loop
// after this many, and the fd is written for the rest.
constexpr int kDrainRounds = 8;
thread_local const LoopQueue *t_draining = nullptr;
}  // namespace

bool LoopQueue::draining_here() const noexcept { return t_draining == this; }

LoopQueue::DrainScope::DrainScope(const LoopQueue &q) noexcept
    : prev_(std::exchange(t_draining, &q)) {}

LoopQueue::DrainScope::~DrainScope() { t_draining = prev_; }

std::shared_ptr<LoopQueue> LoopQueue::create(asio::io_context &timers,
                                             std::function<bool()> loop_gone) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // CLOCK_MONOTONIC is the clock steady_clock reads, so a deadline's time
  // is the timerfd's as it is.
  const int timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  // Without a set of its own the loop leaves the sockets to the context
  // threads.
  const int lead_fd = ::epoll_create1(EPOLL_CLOEXEC);
  std::shared_ptr<LoopQueue> q(new LoopQueue(timers, fd, timer_fd, lead_fd, std::move(loop_gone)));
  q->self_ = q;
  return q;
}

LoopQueue::~LoopQueue() {
  ::close(fd_);
  ::close(timer_fd_);
  if (lead_fd_ >= 0) ::close(lead_fd_);
}

void LoopQueue::reply_wait_starts(const bind::MqClient &mq) {
  // As long as a requester's socket stays parked after its reply: a loop
  // busy with other work longer than that leaves the socket to the
  // context thread, so that a stream on it does not wait for the loop.
  if (lead_fd_ >= 0 && !orphaned()) mq.park_for_loop(lead_fd_, id_, std::chrono::microseconds(200));
}

void LoopQueue::signal() {
  const std::uint64_t one = 1;
  // EAGAIN only when the counter is full, which a pending wake-up means.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void LoopQueue::push(LoopHandler h) {
  bool wake = false;
  bool watch = false;
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    if (!orphaned()) {
      items_.push_back(std::move(h));
      queued = true;
      // The draining thread's own push is run by its drain's next round
      // (or, past the last, signalled by the drain as it ends), which
      // clears the mark only once it finds the queue empty.
      wake = !signalled_ && t_draining != this;
      signalled_ = true;
      written_ = written_ || wake;
      watch = !watching_;
      watching_ = true;
    }
  }
  if (!queued) {
    post_to_workers(std::move(h));
    return;
  }
  if (wake) signal();
  if (watch) arm_watch(kWatchPeriod);
}

void LoopQueue::arm_watch(Clock::duration after) {
  watch_.expires_after(after);
  watch_.async_wait([w = self_](const std::error_code &ec) {
    if (ec) return;
    if (auto q = w.lock()) q->on_watch();
  });
}

void LoopQueue::on_watch() {
  const auto now = Clock::now();
  bool stuck = false;
  bool late = false;
  {
    std::lock_guard lk(mu_);
    const bool idle = drains_ == seen_drains_;
    seen_drains_ = drains_;
    if (!signalled_ && deadlines_.empty()) {
      watching_ = false;  // nothing waits for the loop: look no more
      return;
    }
    stuck = signalled_ && idle;
    // A deadline passed a whole period ago and no drain since: the timerfd
    // has been readable all that time, so the loop is held or closed.
    late = !deadlines_.empty() &&
           (orphaned() || (idle && deadlines_.begin()->first.first + kWatchPeriod <= now));
  }
  if (late) fire_due(now);
  if (stuck) hand_to_workers(loop_gone_());
  Clock::duration next = kWatchPeriod;
  {
    std::lock_guard lk(mu_);
    if (orphaned()) {
      // No loop fires the deadlines left: the next look is when the
      // earliest passes.
      if (deadlines_.empty()) {
        watching_ = false;
        return;
      }
      next = std::max(deadlines_.begin()->first.first - Clock::now(), Clock::duration::zero());
    }
  }
  arm_watch(next);
}

void LoopQueue::hand_to_workers(bool for_good) {
  std::vector<LoopHandler> left;
  {
    std::lock_guard lk(mu_);
    if (for_good) orphaned_.store(true, std::memory_order_release);
    left.swap(items_);
    // The fd may stay written: the loop's next drain then finds nothing.
    signalled_ = false;
  }
  for (auto &h : left) post_to_workers(std::move(h));
}

void LoopQueue::run_one(LoopHandler &h) {
  std::lock_guard run(run_mu_);
  try {
    h();
  } catch (const std::exception &e) {
    VN_LOG_ERROR(kTarget, "A handler of an asynchronous call failed: {}", e.what());
  }
}

void LoopQueue::post_to_workers(LoopHandler h) {
  // The queue outlives what it hands on: its handlers hold its executor.
  asio::post(timers_, [q = self_.lock(), h = std::move(h)]() mutable {
    if (q) {
      q->run_one(h);
    } else {
      h();
    }
  });
}

std::optional<LoopDeadlines::Key> LoopQueue::add(Clock::time_point at,
                                                 std::function<void()> fire) {
  Key key;
  bool watch = false;
  {
    std::lock_guard lk(mu_);
    if (orphaned()) return std::nullopt;
    key = Key{at, next_deadline_++};
    deadlines_.emplace(key, std::move(fire));
    if (at < timer_at_) set_timer_locked(at);
    watch = !watching_;
    watching_ = true;
  }
  if (watch) arm_watch(kWatchPeriod);
  return key;
}

void LoopQueue::cancel(const Key &key) noexcept {
  std::function<void()> dropped;  // destroyed after the unlock
  std::lock_guard lk(mu_);
  auto it = deadlines_.find(key);
  if (it == deadlines_.end()) return;  // fired already
  dropped = std::move(it->second);
  deadlines_.erase(it);
}

std::size_t LoopQueue::deadlines_pending() const {
  std::lock_guard lk(mu_);
  return deadlines_.size();
}

void LoopQueue::set_timer_locked(Clock::time_point at) {
  itimerspec spec{};
  if (at != Clock::time_point::max()) {
    // An all-zero time would disarm it: a time at or before the clock's
    // start fires at once, as any past one does.
    const auto ns = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(), 1);
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // Fails only for a bad descriptor or time, neither of which is made here.
  [[maybe_unused]] int r = ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  timer_at_ = at;
}

void LoopQueue::fire_due(Clock::time_point now) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu_);
    // timer_at_ is never later than the earliest deadline (a cancel leaves
    // it), so before it nothing is due.
    if (now < timer_at_) return;
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
      auto node = deadlines_.extract(deadlines_.begin());
      due.push_back(std::move(node.mapped()));
    }
    // Setting it again also takes back the readiness of an expiry.
    set_timer_locked(deadlines_.empty() ? Clock::time_point::max()
                                        : deadlines_.begin()->first.first);
  }
  for (auto &fire : due) {
    try {
      fire();
    } catch (const std::exception &e) {
      VN_LOG_ERROR(kTarget, "A deadline of an asynchronous call failed: {}", e.what());
    }
  }
}

void LoopQueue::drain(Wake by) {
  DrainScope draining(*this);
  if (by == Wake::Lead && lead_fd_ >= 0) {
    // What the replies bring is queued without a write of fd: this drain
    // runs it.
    epoll_event evs[8];
    const int n = ::epoll_wait(lead_fd_, evs, 8, 0);
    for (int i = 0; i < n; ++i) bind::MqClient::read_parked(evs[i].data.u64);
  }
  bool written = by == Wake::Queue;
  {
    std::lock_guard lk(mu_);
    written = std::exchange(written_, false) || written;
  }
  if (written) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  }
  std::vector<LoopHandler> batch;
  // Fired first: each queues the handler of the wait it ends, which this
  // drain then runs.
  fire_due(Clock::now());
  for (int round = 0; round < kDrainRounds; ++round) {
    {
      std::lock_guard lk(mu_);
      if (round == 0) ++drains_;
      if (items_.empty()) {
        signalled_ = false;
        return;
      }
      batch.swap(items_);
    }
    for (auto &h : batch) run_one(h);
    batch.clear();
  }
  // Still queued: the fd stays marked and is written for the next pass.
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    wake = !items_.empty();
    signalled_ = wake;
    written_ = written_ || wake;
  }
  if (wake) signal();
}

}  // namespace velvona::py
