#pragma once

// The asynchronous runtime of a library client: a pool of worker threads
// running Asio coroutines, plus a separate pool for blocking calls (HTTPS
// fetches, file locks) so that they never stall a worker.
//
//   velvona::Runtime rt(4);
//   SiteConfig cfg = rt.block_on(fetch_site_info(SiteEnvironment::Prod, {}));
//   rt.spawn(run_heartbeat());                    // detached task
//   co_await velvona::run_blocking([] { return curl_easy_perform(h); });
//
// Workers know the runtime they belong to (`Runtime::current()`), which is
// how code that may run either inside or outside a runtime (dropping a token
// slot's guard) chooses where its follow-up work goes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// g++ 12 reports the coroutine frame's sized delete as mismatched with its
// allocation inside Asio's awaitable frames, which is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velvona {

class Runtime {
 public:
  // `workers` 0 means one per hardware thread. Blocking calls get a pool of
  // their own with `blocking_threads` threads.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  // Stops accepting work, lets running handlers finish and joins every
  // thread. Tasks still suspended are destroyed without resuming. Must not
  // be called from one of the runtime's own threads.
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // The runtime whose worker thread is calling, or nullptr on any other
  // thread (the blocking pool included).
  static Runtime *current() noexcept;

  // Starts a detached task; an exception escaping it is swallowed (tasks
  // report their failures through their own results and logs).
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
  }

  // Runs `task` on the workers and waits for it on the calling thread, which
  // must not be a worker of this runtime (it would wait for itself).
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e); else done.set_value();
      });
    } else {
      asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, T v) {
        if (e) done.set_exception(e); else done.set_value(std::move(v));
      });
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// The pool blocking calls go to when the caller is on no runtime's worker:
// one process-wide pool, started on first use.
asio::thread_pool::executor_type shared_blocking_executor();

// Runs `fn` on a blocking-pool thread (the current runtime's, else the
// shared one) and resumes the calling coroutine on its own executor with
// the result. Exceptions thrown by `fn` propagate to the awaiting coroutine.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F &>> {
  using R = std::invoke_result_t<F &>;
  Runtime *rt = Runtime::current();
  auto ex = rt ? rt->blocking_executor() : shared_blocking_executor();
  // Kept out of the co_await expressions: g++ 12 may destroy temporaries of
  // such an expression twice.
  auto task = [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); };
  auto op = asio::co_spawn(ex, std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace velvona
