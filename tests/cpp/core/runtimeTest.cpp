// The runtime: blocking calls in both lambda forms, and a shutdown that
// leaves no task holding a handle on its executor.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "velvona/core/channel.h"
#include "velvona/core/runtime.h"
#include "threadCount.h"

namespace velvona {
namespace {

// A capture that counts its live copies: destroying one object twice takes
// the count below zero, which a double destruction by the compiler would.
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) { ++*live_; }
  Tracked(const Tracked &o) : live_(o.live_) { ++*live_; }
  Tracked(Tracked &&o) noexcept : live_(std::move(o.live_)) {}
  Tracked &operator=(const Tracked &) = delete;
  ~Tracked() {
    if (live_) --*live_;
  }
  std::shared_ptr<std::atomic<int>> live_;
};

// An owning temporary cannot be handed over inline (g++ 12 would free its
// captures twice in the caller); a named one or one that owns nothing can.
template <class F>
concept TakenInline = requires(F f) { run_blocking(std::move(f)); };
using Owning = decltype([s = std::string("x")] { return s; });
using Borrowing = decltype([p = static_cast<const std::string *>(nullptr)] { return p; });
static_assert(!TakenInline<Owning>);
static_assert(TakenInline<Borrowing>);

TEST(RunBlockingTest, NamedOwningLambdaIsDestroyedOnce) {
  auto live = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2, 2);
    auto got = rt.block_on([](std::shared_ptr<std::atomic<int>> live) -> asio::awaitable<std::string> {
      std::string out;
      const std::string suffix = "!";
      for (int k = 0; k < 20; ++k) {
        auto fn = [text = std::string(64, 'x'), t = Tracked(live)] { return text; };
        out = co_await run_blocking(fn);
        out += co_await run_blocking([&suffix] { return suffix; });
      }
      co_return out;
    }(live));
    EXPECT_EQ(got, std::string(64, 'x') + "!");
  }
  EXPECT_EQ(live->load(), 0);
}

TEST(RunBlockingTest, CapturesOfAMovedLambdaAreGoneWhenTheAwaitReturns) {
  Runtime rt(2, 2);
  auto still_held = rt.block_on([]() -> asio::awaitable<int> {
    int held = 0;
    for (int k = 0; k < 50; ++k) {
      auto owned = std::make_shared<int>(k);
      std::weak_ptr<int> watch = owned;
      auto fn = [owned = std::move(owned)] { return *owned; };
      int v = co_await run_blocking(fn);
      if (v != k) throw std::logic_error("wrong value");
      if (!watch.expired()) ++held;
    }
    co_return held;
  }());
  EXPECT_EQ(still_held, 0);
}

TEST(RunBlockingTest, AnExceptionReachesTheAwaitingTask) {
  Runtime rt(1, 1);
  auto what = rt.block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([] { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error &e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(what, "from the pool");
}

// A task that waits on a channel nobody sends on, and records how it ended.
asio::awaitable<void> wait_on(Receiver<int> rx, std::shared_ptr<std::optional<RecvStatus>> seen,
                              bool with_deadline) {
  RecvResult<int> got;
  if (with_deadline) {
    auto op = rx.async_recv_for(std::chrono::hours(1));
    got = co_await std::move(op);
  } else {
    auto op = rx.async_recv();
    got = co_await std::move(op);
  }
  *seen = got ? RecvStatus::Closed : got.status();
}

class RuntimeShutdownTest : public ::testing::TestWithParam<bool> {};

// The channel outlives the runtime: sending to it, closing it and dropping
// it afterwards must not reach the runtime's executor.
TEST_P(RuntimeShutdownTest, AWaitingTaskEndsBeforeTheRuntimeGoes) {
  auto [tx, rx] = unbounded<int>();
  auto seen = std::make_shared<std::optional<RecvStatus>>();
  {
    Runtime rt(2, 1);
    rt.spawn(wait_on(rx, seen, GetParam()));
    // The task is suspended once its receive counts as a receiving end.
    while (tx.receiver_count() < 3) std::this_thread::yield();
  }
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(**seen, RecvStatus::Cancelled);
  EXPECT_EQ(tx.send(1), std::nullopt);
  tx.close();
  rx.reset();
  tx.reset();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDeadline, RuntimeShutdownTest, ::testing::Bool());

TEST(RuntimeTest, AReceiveBegunDuringShutdownEndsAtOnce) {
  auto [tx, rx] = unbounded<int>();
  auto first = std::make_shared<std::optional<RecvStatus>>();
  auto second = std::make_shared<std::optional<RecvStatus>>();
  {
    Runtime rt(1, 1);
    // Its first receive is ended by the shutdown; the second begins after
    // that and must not wait for ever.
    rt.spawn([](Receiver<int> rx, std::shared_ptr<std::optional<RecvStatus>> a,
                std::shared_ptr<std::optional<RecvStatus>> b) -> asio::awaitable<void> {
      auto op1 = rx.async_recv();
      RecvResult<int> r1 = co_await std::move(op1);
      *a = r1 ? RecvStatus::Closed : r1.status();
      auto op2 = rx.async_recv();
      RecvResult<int> r2 = co_await std::move(op2);
      *b = r2 ? RecvStatus::Closed : r2.status();
    }(rx, first, second));
    while (tx.receiver_count() < 3) std::this_thread::yield();
  }
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ(**first, RecvStatus::Cancelled);
  EXPECT_EQ(**second, RecvStatus::Cancelled);
}

// The threads of this process, from /proc/self/task.
std::size_t thread_count() { return static_cast<std::size_t>(vntest::threadCount()); }

TEST(RuntimeTest, TheBlockingPoolStartsWithTheFirstBlockingCall) {
  const std::size_t before = thread_count();
  Runtime rt(1, 3);
  EXPECT_EQ(thread_count(), before + 1);  // the worker alone
  auto fn = [] { return 7; };
  EXPECT_EQ(rt.block_on([](decltype(fn) f) -> asio::awaitable<int> {
              co_return co_await run_blocking(f);
            }(fn)),
            7);
  EXPECT_EQ(thread_count(), before + 4);
}

// Where a run_here task runs, before and after each kind of wait: a
// receive completed by a send from another thread, a blocking call.
struct Seen {
  std::thread::id start, after_receive, after_blocking;
  Runtime *current = nullptr;
  bool caller_waits = false;
};

asio::awaitable<int> visit(Receiver<int> rx, Seen &seen) {
  seen.start = std::this_thread::get_id();
  seen.current = Runtime::current();
  seen.caller_waits = Runtime::caller_waits();
  auto op = rx.async_recv();
  RecvResult<int> got = co_await std::move(op);
  seen.after_receive = std::this_thread::get_id();
  auto fn = [] { return std::this_thread::get_id(); };
  std::thread::id pool = co_await run_blocking(fn);
  EXPECT_NE(pool, seen.start);
  seen.after_blocking = std::this_thread::get_id();
  co_return got ? *got : -1;
}

TEST(RuntimeTest, RunHereDrivesTheTaskOnTheCallingThread) {
  Runtime rt(1, 1);
  for (int round = 0; round < 2; ++round) {  // the thread's context is used again
    auto [tx, rx] = unbounded<int>();
    Seen seen;
    std::thread sender([tx = tx] {
      while (tx.receiver_count() < 2) std::this_thread::yield();  // the task waits
      EXPECT_EQ(tx.send(41), std::nullopt);
    });
    EXPECT_EQ(rt.run_here(visit(rx, seen)), 41);
    sender.join();
    const auto me = std::this_thread::get_id();
    EXPECT_EQ(seen.start, me);
    EXPECT_EQ(seen.after_receive, me);
    EXPECT_EQ(seen.after_blocking, me);
    EXPECT_EQ(seen.current, &rt);
    EXPECT_TRUE(seen.caller_waits);
    EXPECT_EQ(Runtime::current(), nullptr);
    EXPECT_FALSE(Runtime::caller_waits());
  }
}

// run_here starts its task on the caller's stack and runs the caller's
// context only for what the task leaves there. Whichever way the task
// ends, with or without a wait, its result comes back and what it posted
// to its own executor has run by then, on the calling thread.
struct LeftBehind {
  int posted = 0;
  std::thread::id ran_on;
};

asio::awaitable<void> post_one(LeftBehind &left) {
  asio::post(co_await asio::this_coro::executor, [&left] {
    ++left.posted;
    left.ran_on = std::this_thread::get_id();
  });
}

asio::awaitable<int> ends_at_once(LeftBehind &) { co_return 1; }
asio::awaitable<int> posts_then_ends(LeftBehind &left) {
  co_await post_one(left);
  co_return 2;
}
asio::awaitable<int> receives_what_is_there(LeftBehind &left) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(tx.send(3), std::nullopt);
  co_await post_one(left);
  auto op = rx.async_recv();
  RecvResult<int> got = co_await std::move(op);
  co_return got ? *got : -1;
}
asio::awaitable<int> waits_for_a_timer(LeftBehind &left) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
  co_await post_one(left);
  co_return 4;
}
asio::awaitable<void> posts_and_returns_nothing(LeftBehind &left) { co_await post_one(left); }
asio::awaitable<int> posts_then_throws(LeftBehind &left) {
  co_await post_one(left);
  throw std::runtime_error("task failed");
}

TEST(RuntimeTest, RunHereRunsWhatTheTaskLeftOnItsContext) {
  struct Case {
    const char *name;
    asio::awaitable<int> (*task)(LeftBehind &);
    int result;
    int posted;
  };
  const Case cases[] = {
      {"ends at once", ends_at_once, 1, 0},
      {"posts, then ends without a wait", posts_then_ends, 2, 1},
      {"receives an item already sent", receives_what_is_there, 3, 1},
      {"waits for a timer, then posts", waits_for_a_timer, 4, 1},
  };
  Runtime rt(1, 1);
  const auto me = std::this_thread::get_id();
  for (int round = 0; round < 2; ++round) {  // the thread's contexts are used again
    for (const Case &c : cases) {
      for (auto which : {Runtime::Here::Shared, Runtime::Here::Request}) {
        SCOPED_TRACE(c.name);
        LeftBehind left;
        EXPECT_EQ(rt.run_here(c.task(left), which), c.result);
        EXPECT_EQ(left.posted, c.posted);
        if (c.posted) {
          EXPECT_EQ(left.ran_on, me);
        }
      }
    }
    LeftBehind left;
    rt.run_here(posts_and_returns_nothing(left));
    EXPECT_EQ(left.posted, 1);
    LeftBehind thrown;
    EXPECT_THROW(rt.run_here(posts_then_throws(thrown)), std::runtime_error);
    EXPECT_EQ(thrown.posted, 1);
    EXPECT_EQ(Runtime::current(), nullptr);
    EXPECT_FALSE(Runtime::caller_waits());
  }
}

TEST(RuntimeTest, RunHereRethrowsTheTasksException) {
  Runtime rt(1, 1);
  auto fails = []() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  };
  try {
    rt.run_here(fails());
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_FALSE(Runtime::caller_waits());
}

// A handler a test holds inside a worker until it lets go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enter_and_wait() {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return entered; });
  }
  void let_go() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// At the end of a process: the handler a worker is in is finished, the
// workers are gone when the call returns, and nothing queued runs after.
TEST(RuntimeTest, StopWorkersEndsTheWorkersAndRunsNothingQueued) {
  const std::size_t before = thread_count();
  auto rt = std::make_unique<Runtime>(2, 1);
  Gate gate;
  std::atomic<bool> finished{false}, queued_ran{false};
  asio::post(rt->executor(), [&] {
    gate.enter_and_wait();
    finished = true;
  });
  gate.wait_entered();
  // A task suspended on a timer stays suspended for good.
  rt->spawn([](std::atomic<bool> &ran) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    ran = true;
  }(queued_ran));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.let_go();
  });
  EXPECT_TRUE(rt->stop_workers(std::chrono::seconds(10)));
  opener.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(rt->stopped());
  EXPECT_EQ(thread_count(), before);
  asio::post(rt->executor(), [&] { queued_ran = true; });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the timer
  EXPECT_FALSE(queued_ran);
  rt.reset();  // the destructor still holds after a stop
}

TEST(RuntimeTest, StopWorkersGivesUpOnAWorkerStuckPastTheLimit) {
  Runtime rt(1, 1);
  Gate gate;
  asio::post(rt.executor(), [&] { gate.enter_and_wait(); });
  gate.wait_entered();
  EXPECT_FALSE(rt.stop_workers(std::chrono::milliseconds(50)));
  gate.let_go();  // the destructor then joins it
}

}  // namespace
}  // namespace velvona
