#include "velvona/core/runtime.h"

#include "velvona/core/interrupt.h"

#include <asio/version.hpp>

#include <algorithm>
#include <unordered_map>

#include "velvona/log.h"

namespace velvona {

namespace {
thread_local Runtime *t_current = nullptr;
thread_local bool t_caller_waits = false;
thread_local bool t_lent = false;
thread_local LoopDeadlines *t_deadlines = nullptr;
// The contexts a thread's run_here runs its tasks on; see HereScope and
// Runtime::Here.
thread_local std::unique_ptr<asio::io_context> t_here;
thread_local std::unique_ptr<asio::io_context> t_here_request;
thread_local InterruptProbe *t_probe = nullptr;
constexpr std::string_view kTarget = "velvona::runtime";
}  // namespace

namespace detail {

// The waits to end when a runtime shuts down. Held by the runtime; hooks
// keep a weak reference, so a hook dropped after its runtime is harmless.
struct ShutdownHooks {
  std::mutex mu;
  bool closing = false;  // under mu
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> waits;  // under mu

  // Marks the shutdown and calls every registered wait's ender outside the
  // lock: an ender completes a channel receive, whose waiter then drops
  // its hook, which takes the lock again.
  void close() {
    std::unordered_map<std::uint64_t, std::function<void()>> taken;
    {
      std::lock_guard lk(mu);
      closing = true;
      taken.swap(waits);
    }
    for (auto &[id, end_wait] : taken) end_wait();
  }
};

}  // namespace detail

Runtime::ShutdownHook &Runtime::ShutdownHook::operator=(ShutdownHook &&o) noexcept {
  if (this != &o) {
    reset();
    hooks_ = std::move(o.hooks_);
    id_ = o.id_;
  }
  return *this;
}

void Runtime::ShutdownHook::reset() noexcept {
  if (auto h = hooks_.lock()) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lk(h->mu);
    if (auto it = h->waits.find(id_); it != h->waits.end()) {
      dropped = std::move(it->second);
      h->waits.erase(it);
    }
  }
  hooks_.reset();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)),
      blocking_threads_(std::max<std::size_t>(blocking_threads, 1)),
      hooks_(std::make_shared<detail::ShutdownHooks>()) {
  if (workers == 0) workers = kDefaultWorkers;
  threads_.reserve(workers);
  running_ = workers;
  for (std::size_t k = 0; k < workers; ++k) {
    threads_.emplace_back([this] {
      t_current = this;
      io_.run();
      t_current = nullptr;
      {
        std::lock_guard lk(run_mu_);
        --running_;
      }
      run_cv_.notify_all();
    });
  }
}

std::optional<Runtime::ShutdownHook> Runtime::on_shutdown(std::function<void()> end_wait) {
  std::lock_guard lk(hooks_->mu);
  if (hooks_->closing) return std::nullopt;
  std::uint64_t id = hooks_->next_id++;
  hooks_->waits.emplace(id, std::move(end_wait));
  return ShutdownHook(hooks_, id);
}

Runtime::~Runtime() {
  // Waits end first, while the workers still run the tasks they resume: a
  // task suspended on a channel would otherwise be destroyed later by
  // whoever closes that channel, posting to an executor that is gone.
  hooks_->close();
  work_.reset();
  {
    std::unique_lock lk(run_mu_);
    if (!run_cv_.wait_for(lk, kDrainLimit, [this] { return running_ == 0; })) {
      VN_LOG_WARN(kTarget, "runtime tasks still running after {} s; stopping them",
                  kDrainLimit.count());
      io_.stop();
    }
  }
  for (auto &t : threads_) {
    if (t.joinable()) t.join();
  }
  // Started or not: nothing starts it any more (the once-flag is taken).
  std::call_once(blocking_once_, [] {});
  if (blocking_) blocking_->join();
}

bool Runtime::stop_workers(std::chrono::milliseconds limit) {
  io_.stop();
  std::unique_lock lk(run_mu_);
  if (!run_cv_.wait_for(lk, limit, [this] { return running_ == 0; })) {
    VN_LOG_WARN(kTarget, "{} runtime worker(s) still inside a task after {} ms; left running",
                running_, limit.count());
    return false;
  }
  lk.unlock();
  for (auto &t : threads_) {
    if (t.joinable()) t.join();
  }
  return true;
}

asio::thread_pool::executor_type Runtime::blocking_executor() {
  std::call_once(blocking_once_,
                 [this] { blocking_ = std::make_unique<asio::thread_pool>(blocking_threads_); });
  if (!blocking_) return shared_blocking_executor();  // asked for during the shutdown
  return blocking_->get_executor();
}

Runtime *Runtime::current() noexcept { return t_current; }
bool Runtime::caller_waits() noexcept { return t_caller_waits; }
bool Runtime::lent() noexcept { return t_lent; }
LoopDeadlines *Runtime::lent_deadlines() noexcept { return t_deadlines; }

Runtime::LentScope::LentScope(Runtime *rt, LoopDeadlines *deadlines)
    : prev_rt_(t_current),
      prev_lent_(t_lent),
      prev_waits_(t_caller_waits),
      prev_deadlines_(t_deadlines) {
  t_current = rt;
  t_lent = true;
  t_caller_waits = false;
  t_deadlines = deadlines;
}

Runtime::LentScope::~LentScope() {
  t_current = prev_rt_;
  t_lent = prev_lent_;
  t_caller_waits = prev_waits_;
  t_deadlines = prev_deadlines_;
}

Runtime::HereScope::HereScope(Runtime *rt, Here which)
    : which_(which),
      prev_rt_(t_current), prev_waits_(t_caller_waits), prev_deadlines_(t_deadlines) {
  t_current = rt;
  t_caller_waits = true;
  t_deadlines = nullptr;
}

Runtime::HereScope::~HereScope() {
  t_current = prev_rt_;
  t_caller_waits = prev_waits_;
  t_deadlines = prev_deadlines_;
}

asio::io_context &Runtime::HereScope::context() {
  std::unique_ptr<asio::io_context> &io = which_ == Here::Request ? t_here_request : t_here;
  if (!io) io = std::make_unique<asio::io_context>(1);
  io->restart();
  return *io;
}

// Asio's own start of a task (the bottom frame's thread, then its pump)
// is used directly here; its shape has been checked against this release.
static_assert(ASIO_VERSION == 102201,
              "start_here drives asio::detail::awaitable_thread: recheck its constructor and "
              "launch() against this Asio release");

void detail::start_here(asio::io_context &io,
                        asio::awaitable<asio::detail::awaitable_thread_entry_point> entry) {
  // No cancellation slot: nothing cancels a run_here task from outside, as
  // co_spawn without a slotted handler would give it none.
  asio::detail::awaitable_thread<asio::any_io_executor> thread(
      std::move(entry), io.get_executor(), asio::cancellation_slot(), asio::cancellation_state());
  // Returns once the task has ended (its frames are gone) or waits: the
  // wait's handler then holds the frames and resumes them on `io`.
  thread.launch();
}

asio::thread_pool::executor_type shared_blocking_executor() {
  // Leaked on purpose: a blocking call may still be running while static
  // destructors run at process exit.
  static auto *pool = new asio::thread_pool(4);
  return pool->get_executor();
}

InterruptProbe::InterruptProbe(Fn fn, void *ctx) noexcept : fn_(fn), ctx_(ctx), prev_(t_probe) {
  t_probe = this;
}

InterruptProbe::~InterruptProbe() { t_probe = prev_; }

bool InterruptProbe::installed() noexcept { return t_probe != nullptr; }

bool InterruptProbe::ask() { return t_probe != nullptr && t_probe->fn_(t_probe->ctx_); }

}  // namespace velvona
