// A bounded cache step: its result when it ends in time, none when it ends
// late or fails, and a late result dropped (with what it owns) once the
// step does end.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "contracts/blockingJob.h"
#include "velvona/core/runtime.h"

namespace velvona::contracts {
namespace {

using namespace std::chrono_literals;

// A result that tells when it is destroyed, as a lock descriptor it owned
// would be closed.
struct Owned {
  int value = 0;
  std::shared_ptr<std::promise<void>> gone;
  Owned(int v, std::shared_ptr<std::promise<void>> g) : value(v), gone(std::move(g)) {}
  Owned(Owned &&o) noexcept = default;
  ~Owned() {
    if (gone) gone->set_value();
  }
};

TEST(BlockingJob, GivesTheResultOfAStepThatEndsInTime) {
  Runtime rt(1, 1);
  auto step = [] { return 42; };
  auto got = rt.block_on([&]() -> asio::awaitable<std::optional<int>> {
    auto job = BlockingJob<int>::start(step, 10s);
    co_return co_await job.result();
  }());
  EXPECT_EQ(got, 42);
}

TEST(BlockingJob, GivesNoneForAFailedStep) {
  Runtime rt(1, 1);
  auto step = []() -> int { throw std::runtime_error("disk gone"); };
  auto got = rt.block_on([&]() -> asio::awaitable<std::optional<int>> {
    auto job = BlockingJob<int>::start(step, 10s);
    co_return co_await job.result();
  }());
  EXPECT_FALSE(got);
}

// The step cannot end before the caller has given up on it: it waits for
// the test's release, which comes only after result() gave none.
TEST(BlockingJob, DropsALateResultWhenTheStepEnds) {
  Runtime rt(1, 1);
  auto release = std::make_shared<std::promise<void>>();
  auto gone = std::make_shared<std::promise<void>>();
  auto dropped = gone->get_future();
  auto step = [wait = release->get_future().share(), gone] {
    wait.wait();
    return Owned(7, gone);
  };
  auto got = rt.block_on([&]() -> asio::awaitable<bool> {
    auto job = BlockingJob<Owned>::start(step, 50ms);
    auto r = co_await job.result();
    co_return r.has_value();
  }());
  EXPECT_FALSE(got);
  release->set_value();
  EXPECT_EQ(dropped.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace velvona::contracts
