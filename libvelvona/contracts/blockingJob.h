#pragma once
// A blocking step of the contract cache (a lock wait, a file read, a
// write) started on the process-wide blocking pool and awaited later for
// at most a given time, so that a file system that stops answering delays
// a fetch by that time and never stops it:
//
//   auto job = BlockingJob<CacheRead>::start(read, limit);   // runs at once
//   ...start others...
//   std::optional<CacheRead> r = co_await job.result();      // none when late
//
// A late result is dropped on the pool thread when it comes, with what it
// owns (a lock descriptor is closed then), since nobody waits for it any
// more. The shared pool, not a runtime's, takes the work: a step that
// never returns must not hold up the runtime's shutdown.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "velvona/core/channel.h"
#include "velvona/core/runtime.h"

namespace velvona::contracts {

// How long a step on the local cache files (reading or writing a table,
// the sweep) may take before the fetch goes on without it. Not the fetch's
// budget: that bounds the waits for a lock and for the broker, and a good
// file read or written more slowly than a small budget is still good. Only
// a file system that stops answering is given up on.
inline constexpr std::chrono::minutes kFileStepLimit{2};

template <class R>
class BlockingJob {
 public:
  template <class F>
  static BlockingJob start(F fn, std::chrono::steady_clock::duration limit) {
    auto [tx, rx] = bounded<R>(1);
    // A job that throws ends without sending; its receiver then sees the
    // sending end gone.
    asio::post(shared_blocking_executor(), [fn = std::move(fn), tx = std::move(tx)]() mutable {
      try {
        (void)tx.send(fn());
      } catch (...) {
      }
    });
    return BlockingJob(std::move(rx), std::chrono::steady_clock::now() + limit);
  }

  // The job's result, or none when it failed or was not done by its limit.
  // Once.
  asio::awaitable<std::optional<R>> result() {
    RecvResult<R> got = co_await rx_.async_recv_until(deadline_);
    rx_.reset();
    if (!got) co_return std::nullopt;
    co_return got.take();
  }

 private:
  BlockingJob(Receiver<R> rx, std::chrono::steady_clock::time_point deadline)
      : rx_(std::move(rx)), deadline_(deadline) {}
  Receiver<R> rx_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace velvona::contracts
