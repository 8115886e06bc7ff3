#pragma once

// The asynchronous runtime of a library client: a pool of worker threads
// running Asio coroutines, plus a separate pool for blocking calls (HTTPS
// fetches, file locks) so that they never stall a worker.
//
//   velvona::Runtime rt(4);
//   SiteConfig cfg = rt.block_on(fetch_site_info(SiteEnvironment::Prod, {}));
//   UsageOut u = rt.run_here(session->usage());    // on the calling thread
//   rt.spawn(run_heartbeat());                    // detached task
//   co_await velvona::run_blocking([&path] { return std::filesystem::remove(path); });
//
// Workers know the runtime they belong to (`Runtime::current()`), which is
// how code that may run either inside or outside a runtime (dropping a token
// slot's guard) chooses where its follow-up work goes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <exception>
#include <stdexcept>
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

namespace detail {
struct ShutdownHooks;

// What a task run by Runtime::run_here leaves for its caller. Touched on
// the calling thread only: the task starts there and resumes only on the
// caller's own context, which only the caller runs.
template <class T>
struct HereOutcome {
  std::exception_ptr error;
  std::optional<T> value;
  bool finished = false;
  // Held while the task is suspended, so that the context's run waits for
  // its resumption; let go of as the task ends.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
};
template <>
struct HereOutcome<void> {
  std::exception_ptr error;
  bool finished = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
};

// The bottom frame of a task run by run_here: awaits it and leaves its
// result in `out`. An exception of the task ends here, in `out`.
template <class T>
asio::awaitable<asio::detail::awaitable_thread_entry_point> here_entry(asio::awaitable<T> task,
                                                                      HereOutcome<T> &out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  out.finished = true;
  out.keep_running.reset();
}

// Runs `entry` on the calling thread until it ends or first suspends,
// with `io` as its executor; a suspended task is resumed by its wait's
// completion, handed to `io`. This is the start co_spawn makes after its
// first hop onto the executor, without the hop, its work counts or its
// completion handler.
void start_here(asio::io_context &io,
                asio::awaitable<asio::detail::awaitable_thread_entry_point> entry);
}  // namespace detail

class LoopDeadlines;

class Runtime {
 public:
  // `workers` 0 means kDefaultWorkers. A client's tasks are short (encode,
  // wait, decode) and a blocking caller drives its own (run_here), so more
  // workers than that only add threads to wake, not throughput. Blocking
  // calls get a pool of their own with `blocking_threads` threads, started
  // on the first blocking call.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 4);
  static constexpr std::size_t kDefaultWorkers = 2;
  // Shuts down in three steps, so that no task is left holding a handle on
  // a dead executor: every wait registered with `on_shutdown` is ended
  // (channel receives end with Cancelled, tasks resume and unwind on the
  // workers); the workers then run until no work is left, for up to
  // `kDrainLimit`; what still remains is stopped and destroyed unrun.
  // Blocking calls are waited for. Must not be called from one of the
  // runtime's own threads.
  ~Runtime();
  Runtime(const Runtime &) = delete;
  Runtime &operator=(const Runtime &) = delete;

  static constexpr std::chrono::seconds kDrainLimit{10};

  // Ends the workers at once, for a runtime kept to the end of the process:
  // each worker finishes the handler it is running and leaves; what is
  // still queued or suspended stays unrun, for good. Waits up to `limit`
  // for the workers to leave and joins them; false (and a WARN line) when
  // one was still inside a handler then, which is left to end on its own.
  // The destructor is still safe afterwards. Must not be called from one
  // of the runtime's own threads. Any thread; once.
  bool stop_workers(std::chrono::milliseconds limit);
  // True once stop_workers ran: nothing handed to the executor runs any
  // more. Any thread.
  bool stopped() const noexcept { return io_.stopped(); }

  asio::any_io_executor executor() { return io_.get_executor(); }
  // The workers' context, for the services (timers) of an executor that
  // runs its handlers elsewhere but wants them driven by these threads.
  asio::io_context &io_context() noexcept { return io_; }
  // Starts the blocking pool on first use. Any thread.
  asio::thread_pool::executor_type blocking_executor();

  // The runtime whose worker thread is calling, or that a run_here on the
  // calling thread is driving; nullptr on any other thread (the blocking
  // pool included).
  static Runtime *current() noexcept;
  // True while the calling thread drives a task of its own (run_here): the
  // task may then wait by blocking the thread, since nothing else runs on
  // it, and a reply is best handed straight to it by the thread that reads
  // it. False on workers, where a wait must suspend.
  static bool caller_waits() noexcept;

  // Marks the calling thread, for the scope, as running handlers of this
  // runtime's tasks on an executor of its own that it drains itself (an
  // event loop's): current() is this runtime, caller_waits() stays false
  // (a wait must suspend, the thread has a loop to run), and a detached
  // task started there goes to the workers (detached_task_executor), since
  // the thread's executor runs only while its owner drains it. With
  // `deadlines`, the time-outs of channel waits begun in the scope are
  // kept by the loop (loopDeadlines.h) instead of the workers' timers.
  class LentScope {
   public:
    explicit LentScope(Runtime *rt, LoopDeadlines *deadlines = nullptr);
    ~LentScope();
    LentScope(const LentScope &) = delete;
    LentScope &operator=(const LentScope &) = delete;

   private:
    Runtime *prev_rt_;
    bool prev_lent_;
    bool prev_waits_;
    LoopDeadlines *prev_deadlines_;
  };
  // True inside a LentScope. Any thread.
  static bool lent() noexcept;
  // The deadlines of the innermost LentScope on the calling thread, or
  // nullptr. Any thread.
  static LoopDeadlines *lent_deadlines() noexcept;

  // A registration of `on_shutdown`; destroying it unregisters. It may
  // outlive the runtime.
  class ShutdownHook {
   public:
    ShutdownHook() = default;
    ShutdownHook(std::weak_ptr<detail::ShutdownHooks> hooks, std::uint64_t id)
        : hooks_(std::move(hooks)), id_(id) {}
    ShutdownHook(ShutdownHook &&o) noexcept : hooks_(std::move(o.hooks_)), id_(o.id_) {}
    ShutdownHook &operator=(ShutdownHook &&o) noexcept;
    ShutdownHook(const ShutdownHook &) = delete;
    ShutdownHook &operator=(const ShutdownHook &) = delete;
    ~ShutdownHook() { reset(); }
    void reset() noexcept;

   private:
    std::weak_ptr<detail::ShutdownHooks> hooks_;
    std::uint64_t id_ = 0;
  };

  // Registers `end_wait`, called once on the shutting-down thread when the
  // runtime's shutdown begins (never under a lock of the runtime's; it must
  // not block). Returns nullopt once the shutdown has begun: the caller
  // then ends its wait itself, at once. Any thread.
  std::optional<ShutdownHook> on_shutdown(std::function<void()> end_wait);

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

  // Runs `task` to completion on the calling thread, which must not be one
  // of this runtime's threads, and returns its result: the handlers of the
  // task run on a context of the caller's own, so nothing is posted to a
  // worker and the caller is woken by whoever completes its waits. While it
  // runs, current() is this runtime (blocking calls go to its pool, tasks
  // spawned through it go to its workers, its shutdown ends the task's
  // channel waits) and caller_waits() is true. For request/reply tasks: a
  // task that starts a detached task on its own executor would leave it on
  // the caller's context, which runs only while the caller is inside.
  //
  // The task starts at once, on the caller's stack, rather than from the
  // context's queue: a task that never suspends (a method's request, whose
  // exchange blocks the thread) runs as a chain of calls, and the context
  // is run only for what the task left on it (its resumptions after a wait,
  // work it posted), which costs one look at an empty queue when there is
  // none. Until the task ends the context is kept from running out of work,
  // so a wait that does not count as work on it (a channel receive) still
  // finds it running when its completion arrives.
  //
  // `which` picks the one of the thread's two contexts: a context on which
  // a timer was ever made polls its reactor (a system call) on every run,
  // so a method's request, which waits for its reply by blocking the
  // thread, runs on one that the timers of client creation and login
  // (their pauses between retries) never touch.
  enum class Here { Shared, Request };
  template <class T>
  T run_here(asio::awaitable<T> task, Here which = Here::Shared) {
    HereScope scope(this, which);
    asio::io_context &io = scope.context();
    detail::HereOutcome<T> out;
    detail::start_here(io, detail::here_entry(std::move(task), out));
    if (!out.finished) out.keep_running.emplace(io.get_executor());
    io.run();
    if (!out.finished) throw std::runtime_error("run_here: the task did not finish");
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>) return std::move(*out.value);
  }

 private:
  // Marks the calling thread as driving `rt` for one run_here, and lends it
  // its own context (one per thread, kept for the thread's life: an object
  // of a finished task may still be let go of on another thread shortly
  // after, and must find its context there).
  class HereScope {
   public:
    HereScope(Runtime *rt, Here which);
    ~HereScope();
    HereScope(const HereScope &) = delete;
    HereScope &operator=(const HereScope &) = delete;
    asio::io_context &context();

   private:
    Here which_;
    Runtime *prev_rt_;
    bool prev_waits_;
    // Cleared for the scope: its tasks run on its own context, which a
    // loop around it does not drain meanwhile.
    LoopDeadlines *prev_deadlines_;
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::size_t blocking_threads_;
  std::once_flag blocking_once_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::shared_ptr<detail::ShutdownHooks> hooks_;
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  std::size_t running_ = 0;  // workers still inside io_.run(); under run_mu_
  std::vector<std::thread> threads_;
};

// The executor of a detached task that a task starts (a client's order
// event task): the runtime's workers while a run_here or a LentScope drives
// the calling task, whose context runs only while its caller is inside;
// otherwise the calling task's own.
inline asio::awaitable<asio::any_io_executor> detached_task_executor() {
  if (Runtime::caller_waits() || Runtime::lent()) {
    if (Runtime *rt = Runtime::current()) co_return rt->executor();
  }
  co_return co_await asio::this_coro::executor;
}

// The pool blocking calls go to when the caller is on no runtime's worker:
// one process-wide pool, started on first use.
asio::thread_pool::executor_type shared_blocking_executor();

namespace detail {

// What a blocking call hands back to its awaiting coroutine.
template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

// Runs `fn` on `pool`, destroys it there, then completes `handler` on the
// handler's own executor. The handler's executor is kept busy meanwhile, so
// its runtime drains rather than drops the waiting coroutine.
template <class R, class Fn, class Handler>
void start_blocking(asio::thread_pool::executor_type pool, std::unique_ptr<Fn> fn,
                    Handler handler) {
  auto home = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  asio::post(pool, [fn = std::move(fn), handler = std::move(handler), home]() mutable {
    BlockingOutcome<R> out;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
      } else {
        out.value.emplace((*fn)());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    // The callable's captures end here, before the caller resumes: nothing
    // it held outlives the co_await on this thread.
    fn.reset();
    asio::post(home, [handler = std::move(handler), out = std::move(out)]() mutable {
      std::move(handler)(std::move(out));
    });
  });
}

template <class R, class Fn>
asio::awaitable<R> await_blocking(asio::thread_pool::executor_type pool,
                                  std::unique_ptr<Fn> fn) {
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(BlockingOutcome<R>)>(
      [pool](auto handler, std::unique_ptr<Fn> f) {
        start_blocking<R>(pool, std::move(f), std::move(handler));
      },
      asio::use_awaitable, std::move(fn));
  BlockingOutcome<R> out = co_await std::move(op);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace detail

// Runs `fn` on a blocking-pool thread (the current runtime's, else the
// shared one) and resumes the calling coroutine on its own executor with
// the result. Exceptions thrown by `fn` propagate to the awaiting coroutine.
//
// `fn` is taken over before anything is suspended (a named callable is
// moved from) and destroyed on the blocking thread before the caller
// resumes: nothing it captured outlives the co_await.
//
//   auto fetch = [url, proxy] { return https_get(url, proxy); };
//   auto body = co_await run_blocking(fetch);          // owning captures: named
//   co_await run_blocking([&mq] { mq.disconnect_session(); });   // inline: no owners
//
// A lambda written inside the co_await is refused when it owns anything:
// g++ 12 copies such a temporary bit for bit into the coroutine frame and
// destroys both copies, so what it captured is freed twice in the caller,
// whatever the callee does with it. Name it first.
template <class F>
auto run_blocking(F &fn) -> asio::awaitable<std::invoke_result_t<F &>> {
  using R = std::invoke_result_t<F &>;
  Runtime *rt = Runtime::current();
  auto pool = rt ? rt->blocking_executor() : shared_blocking_executor();
  return detail::await_blocking<R, F>(pool, std::make_unique<F>(std::move(fn)));
}

template <class F>
  requires(!std::is_lvalue_reference_v<F> && std::is_trivially_destructible_v<F>)
auto run_blocking(F &&fn) -> asio::awaitable<std::invoke_result_t<F &>> {
  return run_blocking(fn);
}

// A temporary callable that owns its captures: name it and pass it as
// run_blocking(fn) (see above for why g++ 12 cannot take it inline).
template <class F>
  requires(!std::is_lvalue_reference_v<F> && !std::is_trivially_destructible_v<F>)
auto run_blocking(F &&fn) = delete;

}  // namespace velvona
