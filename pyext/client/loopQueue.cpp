#include "client/loopQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>

#include <asio/post.hpp>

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

std::shared_ptr<LoopQueue> LoopQueue::create(asio::io_context &timers,
                                             std::function<bool()> loop_gone) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<LoopQueue> q(new LoopQueue(timers, fd, std::move(loop_gone)));
  q->self_ = q;
  return q;
}

LoopQueue::~LoopQueue() { ::close(fd_); }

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
      wake = !signalled_;
      signalled_ = true;
      watch = !watching_;
      watching_ = true;
    }
  }
  if (!queued) {
    asio::post(timers_, std::move(h));
    return;
  }
  if (wake) signal();
  if (watch) arm_watch();
}

void LoopQueue::arm_watch() {
  watch_.expires_after(kWatchPeriod);
  watch_.async_wait([w = self_](const std::error_code &ec) {
    if (ec) return;
    if (auto q = w.lock()) q->on_watch();
  });
}

void LoopQueue::on_watch() {
  bool stuck = false;
  {
    std::lock_guard lk(mu_);
    stuck = signalled_ && drains_ == seen_drains_;
    seen_drains_ = drains_;
    if (!signalled_) {
      watching_ = false;  // nothing waits for the loop: look no more
      return;
    }
  }
  if (stuck) {
    if (loop_gone_()) {
      hand_to_workers(true);
      return;
    }
    hand_to_workers(false);
  }
  arm_watch();
}

void LoopQueue::hand_to_workers(bool for_good) {
  std::vector<LoopHandler> left;
  {
    std::lock_guard lk(mu_);
    if (for_good) {
      orphaned_.store(true, std::memory_order_release);
      watching_ = false;
    }
    left.swap(items_);
    // The fd may stay written: the loop's next drain then finds nothing.
    signalled_ = false;
  }
  for (auto &h : left) asio::post(timers_, std::move(h));
}

void LoopQueue::drain() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
  std::vector<LoopHandler> batch;
  const LoopQueue *outer = std::exchange(t_draining, this);
  struct Restore {
    const LoopQueue *prev;
    ~Restore() { t_draining = prev; }
  } restore{outer};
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
    for (auto &h : batch) {
      try {
        h();
      } catch (const std::exception &e) {
        VN_LOG_ERROR(kTarget, "A handler of an asynchronous call failed: {}", e.what());
      }
    }
    batch.clear();
  }
  // Still queued: the fd stays marked and is written for the next pass.
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    wake = !items_.empty();
    signalled_ = wake;
  }
  if (wake) signal();
}

}  // namespace velvona::py
