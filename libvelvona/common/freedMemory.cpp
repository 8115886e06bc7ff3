/*
 * Hands freed heap memory back to the system on one background thread, so that callers only set a
 * flag and do not wait for the trim. Without glibc a request does nothing and the count stays
 * zero.
 */
#include "velvona/freedMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velvona {

namespace {

std::atomic<std::uint64_t> g_give_backs{0};

#if defined(__GLIBC__)
// The thread is never joined (it is left to the process's exit, as the
// shared blocking pool is).
class Trimmer {
 public:
  static Trimmer &get() {
    // Never deleted, because the detached thread keeps using it until the process ends.
    static auto *t = new Trimmer;
    return *t;
  }
  void request() {
    {
      std::lock_guard lk(mu_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

 private:
  Trimmer() { std::thread([this] { run(); }).detach(); }
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return wanted_; });
        // Cleared before the trim, so a request made during the trim or the pause leads to one
        // more round, however many arrive.
        wanted_ = false;
      }
      ::malloc_trim(0);
      g_give_backs.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(kGiveBackPause);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
};
#endif

}  // namespace

void give_back_freed_memory() {
#if defined(__GLIBC__)
  Trimmer::get().request();
#endif
}

void ready_freed_memory_give_back() {
#if defined(__GLIBC__)
  Trimmer::get();
#endif
}

std::uint64_t freed_memory_give_backs() { return g_give_backs.load(std::memory_order_relaxed); }

}  // namespace velvona
