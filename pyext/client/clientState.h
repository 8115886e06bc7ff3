#pragma once
// The state both client classes share with their background threads: the
// eleven callback slots, the list of background-thread handles and the
// flags that stop and restart the handler threads. Held behind one shared
// pointer so a thread can keep it after the Python object is gone.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "glue/gil.h"

namespace velvona::py {

// The callback kinds, one slot each.
enum class CallbackKind : std::size_t {
  Context,
  TickStk,
  BidAskStk,
  TickFop,
  BidAskFop,
  QuoteStk,
  QuoteFop,
  Order,
  Event,
  SessionDown,
  LegacyQuote,
};
inline constexpr std::size_t kCallbackKinds = 11;

// A lock-protected optional Python object. Any thread; the held reference
// is released as py::ref releases it. Every set (and clear) raises the
// slot's version, so that a reader that keeps what it read can tell, with
// one load, whether it is still what the slot holds.
class CallbackSlot {
 public:
  // A new reference to the held object, or an empty ref.
  ref get() const {
    std::lock_guard lk(mu_);
    return ref::borrow(obj_.get());
  }
  // The same, and the version it was held at.
  ref get(std::uint64_t &version) const {
    std::lock_guard lk(mu_);
    version = version_.load(std::memory_order_relaxed);
    return ref::borrow(obj_.get());
  }
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  void set(ref obj) {
    ref old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(obj_, std::move(obj));
      version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }
  void clear() { set(ref()); }
  bool empty() const {
    std::lock_guard lk(mu_);
    return !obj_;
  }
  // The garbage collector's visit of the held object. Lock held.
  int visit(visitproc visitor, void *arg) const {
    std::lock_guard lk(mu_);
    return obj_ ? visitor(obj_.get(), arg) : 0;
  }
  // How many times a handler thread has called what the slot held: added
  // once per hold of the interpreter lock, not per call.
  void count_calls(std::uint64_t n) { calls_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  ref obj_;
  std::atomic<std::uint64_t> version_{0};
  std::atomic<std::uint64_t> calls_{0};
};

// One background thread: its handle, the flag it sets as its last act, and
// whether it is a callback-mode worker (else a handler thread).
struct ThreadHandle {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  bool worker = false;
};

// The client's background threads (callback-mode workers, handler threads).
class ThreadHandleList {
 public:
  // Records a started thread, first dropping the handles of the finished
  // ones (the only place that prunes). Any thread.
  void prune_and_push(ThreadHandle h);
  // Takes every handle out and joins them in order; the calling thread's
  // own handle (a client dropped from inside one of its callbacks) is
  // detached instead, since a thread cannot wait for itself. Call without
  // the interpreter lock.
  void join_all();
  // The same for the callback-mode workers only; the calling thread's own
  // handle stays in the list. Call without the interpreter lock.
  void join_workers();
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return handles_.size();
  }
  // The recorded callback-mode workers that have not finished yet.
  std::size_t running_workers() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(
        std::count_if(handles_.begin(), handles_.end(),
                      [](const ThreadHandle &t) { return t.worker && !t.finished->load(); }));
  }

 private:
  // Takes out the handles `pick` chooses and joins them in order, the
  // calling thread's own detached.
  template <class Pick> void join_picked(Pick pick);

  mutable std::mutex mu_;
  std::vector<ThreadHandle> handles_;
};

// Callback-mode requests handed to the runtime and not on their way yet.
// A blocking call sends from the calling thread at once, so it first waits
// for these: requests leave in the order they were made.
class SendOrder {
 public:
  void queued() {
    std::lock_guard lk(mu_);
    queued_.fetch_add(1, std::memory_order_relaxed);
  }
  // The request has been sent (or its operation ended before sending).
  void started() {
    {
      std::lock_guard lk(mu_);
      queued_.fetch_sub(1, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // Call without the interpreter lock. With nothing queued, the common
  // case, the count is read without the lock: a request queued before the
  // call, on this thread or on one the caller has heard from, is seen.
  void wait_for_queued() {
    if (queued_.load(std::memory_order_acquire) == 0) return;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queued_.load(std::memory_order_relaxed) == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Changed under mu_ (so that the wait cannot miss a notify).
  std::atomic<std::size_t> queued_{0};
};

struct ClientShared {
  std::array<CallbackSlot, kCallbackKinds> slots;
  ThreadHandleList threads;
  SendOrder send_order;
  std::atomic<bool> handler_stop{false};
  // The handler thread of each kind started: one per kind and login, which
  // reads its slot for every item, so a later registration only replaces
  // the callback in the slot.
  std::atomic<bool> order_handler_started{false};
  std::atomic<bool> event_handler_started{false};
  std::atomic<bool> quote_handler_started{false};
  std::atomic<bool> tick_stk_handler_started{false};
  std::atomic<bool> tick_fop_handler_started{false};
  std::atomic<bool> bidask_stk_handler_started{false};
  std::atomic<bool> bidask_fop_handler_started{false};
  std::atomic<bool> quote_stk_handler_started{false};
  std::atomic<bool> quote_fop_handler_started{false};

  CallbackSlot &slot(CallbackKind k) { return slots[static_cast<std::size_t>(k)]; }
  void clear_slots() {
    for (auto &s : slots) s.clear();
  }
  int visit_slots(visitproc visitor, void *arg) const {
    for (const auto &s : slots) {
      if (int r = s.visit(visitor, arg)) return r;
    }
    return 0;
  }
  void clear_started_flags() {
    for (std::atomic<bool> *f :
         {&order_handler_started, &event_handler_started, &quote_handler_started,
          &tick_stk_handler_started, &tick_fop_handler_started, &bidask_stk_handler_started,
          &bidask_fop_handler_started, &quote_stk_handler_started, &quote_fop_handler_started})
      f->store(false);
  }
};

}  // namespace velvona::py
