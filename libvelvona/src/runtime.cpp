#include "velvona/runtime.h"

#include <algorithm>

namespace velvona {

namespace {
thread_local Runtime *t_current = nullptr;
}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max<std::size_t>(blocking_threads, 1)) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (std::size_t k = 0; k < workers; ++k) {
    threads_.emplace_back([this] {
      t_current = this;
      io_.run();
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto &t : threads_) t.join();
  blocking_.join();
}

Runtime *Runtime::current() noexcept { return t_current; }

asio::thread_pool::executor_type shared_blocking_executor() {
  // Leaked on purpose: a blocking call may still be running while static
  // destructors run at process exit.
  static auto *pool = new asio::thread_pool(4);
  return pool->get_executor();
}

}  // namespace velvona
