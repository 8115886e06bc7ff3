#pragma once

// Channels between threads and coroutines: many senders, many receivers,
// every item taken by exactly one receiver, oldest first.
//
//   auto [tx, rx] = velvona::unbounded<MqMsg>();
//   auto rx2 = rx;                                  // another receiving end
//   if (auto err = tx.send(std::move(msg))) log(to_string(*err));
//   auto r = rx.recv_until(steady_clock::now() + 100ms);   // handler thread
//   auto r = co_await rx.async_recv();                      // Asio coroutine
//   auto r = co_await rx.async_recv_for(3s);                // with a time-out
//
// A send never waits: an unbounded channel always takes the item, a bounded
// one refuses it with SendError::Full when its slots are taken (the reply
// channel of one request is bounded with one slot and gets one item), or,
// with send_displacing, drops its oldest item to take the new one (the
// stream channels, where the newest market data matters most).
//
// Batches: send_batch_displacing hands a whole vector over under one hold
// of the mutex, and recv_batch_until / try_recv_batch take up to n items
// under one hold; a batch stays the vector its sender filled until a
// receiver takes it, unless it comes while a backlog waits and joins the
// backlog's last vector (chunkQueue.h). A sender wakes only receivers that
// wait, and a receiver waits only on an empty queue, so a stream of batches
// wakes a consumer once per batch that finds it idle, not once per item.
// A batch receiver also learns, once it has emptied the queue, the largest
// backlog it had found on the way (take_drained_backlog): the stream
// handlers give the memory a large one held back to the system then.
//
// Outcomes of a receive, in the order they are checked:
//   Closed      the channel was closed; reported before any queued item,
//               because closing drops what was queued
//   item        the oldest queued item
//   SendClosed  nothing queued and every sending end is gone
//   Timeout / Empty / Cancelled   the deadline passed, try_recv found
//               nothing, the asynchronous receive was cancelled (also when
//               the runtime it was begun on shuts down)
// A send fails with Closed on a closed channel and with ReceiveClosed when
// every receiving end is gone; the item is dropped then.
//
// Encoding: one shared record per channel holds the queue, the counts of
// live ends and a FIFO of waiting receivers. A waiter is either a blocked
// thread (condition variable on the channel's mutex) or an asynchronous
// receive (its completion handler). A sender that finds a waiter hands the
// item straight to it, so a queued item and a waiter never coexist, but
// for one case: a batch sent without its wake (send_batch_displacing with
// wake false) waits beside a batch waiter until the sender's hand_on. Items
// and handlers are destroyed, and handlers posted, only after the mutex is
// released: an item's destructor may call back into the messaging client.
// An asynchronous receive begun on a runtime's worker registers with that
// runtime, whose shutdown ends it: a task suspended here is owned by the
// channel, and must not be resumed or destroyed through an executor that
// is gone. The deadline of an asynchronous receive is a timer on its
// handler's executor, or, when the receive begins on a thread that lends a
// loop of its own (Runtime::lent_deadlines()), one of that loop's
// deadlines, which wakes no runtime worker to arm or cancel.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_executor.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velvona/core/chunkQueue.h"
#include "velvona/core/loopDeadlines.h"
#include "velvona/core/runtime.h"

namespace velvona {

enum class SendError : std::uint8_t { Closed, ReceiveClosed, Full };

// Long form, as log lines print it.
constexpr std::string_view to_string(SendError e) {
  switch (e) {
    case SendError::Closed: return "send to a closed channel";
    case SendError::ReceiveClosed: return "send to a half closed channel";
    case SendError::Full: return "send to a full channel";
  }
  return "send to a closed channel";
}
// Short form: the variant name.
constexpr std::string_view name_of(SendError e) {
  switch (e) {
    case SendError::Closed: return "Closed";
    case SendError::ReceiveClosed: return "ReceiveClosed";
    case SendError::Full: return "Full";
  }
  return "Closed";
}

// The outcome of Sender::send_displacing.
struct DisplacingSend {
  std::optional<SendError> error;  // the item was dropped
  bool displaced = false;          // the oldest queued item was dropped for it
};

// The outcome of Sender::send_batch_displacing.
struct BatchSend {
  std::optional<SendError> error;  // the whole batch was dropped
  std::size_t displaced = 0;       // items dropped to make room, oldest first
};

enum class RecvStatus : std::uint8_t { Closed, SendClosed, Timeout, Empty, Cancelled };

constexpr std::string_view to_string(RecvStatus s) {
  switch (s) {
    case RecvStatus::Closed: return "receive from a closed channel";
    case RecvStatus::SendClosed: return "receive from a half closed channel";
    case RecvStatus::Timeout: return "receive timed out";
    case RecvStatus::Empty: return "receive from an empty channel";
    case RecvStatus::Cancelled: return "receive cancelled";
  }
  return "receive from a closed channel";
}

// An item, or why there is none.
template <class T>
class RecvResult {
 public:
  RecvResult() : v_(RecvStatus::Cancelled) {}
  RecvResult(T item) : v_(std::in_place_index<1>, std::move(item)) {}
  RecvResult(RecvStatus s) : v_(s) {}

  bool has_value() const noexcept { return v_.index() == 1; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only meaningful without a value.
  RecvStatus status() const noexcept { return has_value() ? RecvStatus::Closed : std::get<0>(v_); }
  T &operator*() & { return std::get<1>(v_); }
  T &&operator*() && { return std::get<1>(std::move(v_)); }
  T *operator->() { return &std::get<1>(v_); }
  T take() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<RecvStatus, T> v_;
};

namespace detail {

template <class T>
struct ChannelState;

// A list that holds its first item in place: an operation on a channel
// hands on to one waiter at most, mostly, and a vector would allocate for
// that one. Items stay in the order they were added.
template <class X>
class FirstInPlace {
 public:
  void push_back(X x) {
    if (!first_) {
      first_.emplace(std::move(x));
    } else {
      rest_.push_back(std::move(x));
    }
  }
  template <class F>
  void for_each(F &&f) {
    if (!first_) return;
    f(*first_);
    for (auto &x : rest_) f(x);
  }

 private:
  std::optional<X> first_;
  std::vector<X> rest_;
};

// What a waiter leaves to be run once the channel's mutex is released.
using PostAfter = FirstInPlace<std::function<void()>>;

// One waiting receiver. Fulfilled at most once, under the channel mutex.
template <class T>
struct Waiter {
  virtual ~Waiter() = default;
  // An asynchronous receive counts as a receiving end while it waits.
  virtual bool holds_receiver() const { return false; }
  // Called with the mutex held; an asynchronous waiter moves its handler
  // and the result into `post_after` to be run after the unlock.
  virtual void fulfil_locked(RecvResult<T> r, PostAfter &post_after) = 0;
  // A batch waiter is woken with nothing in hand when items were queued,
  // and takes them itself; it is handed a status (closed, no senders) only.
  virtual bool wants_batch() const { return false; }
  virtual void wake_locked(PostAfter &) {}
  // A blocking receive of one item, which wake_blocked may end.
  virtual bool blocks_for_item() const { return false; }
};

template <class T>
struct BlockingWaiter final : Waiter<T> {
  explicit BlockingWaiter(bool batch_waiter = false) : batch(batch_waiter) {}
  std::condition_variable cv;
  std::optional<RecvResult<T>> result;
  const bool batch;
  bool woken = false;
  void fulfil_locked(RecvResult<T> r, PostAfter &post_after) override {
    result.emplace(std::move(r));
    // Notified after the unlock, so that the woken thread does not at once
    // block on the mutex its waker still holds. The waker's aftermath keeps
    // this waiter (and `cv`) alive until the notification is done, even
    // when the woken thread returns first.
    post_after.push_back([this] { cv.notify_one(); });
  }
  bool wants_batch() const override { return batch; }
  bool blocks_for_item() const override { return !batch; }
  void wake_locked(PostAfter &post_after) override {
    woken = true;
    post_after.push_back([this] { cv.notify_one(); });
  }
};

template <class T, class Handler>
struct AsyncWaiter final : Waiter<T> {
  explicit AsyncWaiter(Handler h) : handler(std::move(h)) {}
  std::optional<Handler> handler;
  // Armed when the receive has a deadline. Touched only by async_wait
  // (before the waiter is published) and by the one posted job that
  // destroys it on its executor once the receive has ended.
  std::optional<asio::steady_timer> timer;
  // Instead of the timer when the receive began on a loop that keeps its
  // own deadlines (Runtime::lent_deadlines()). Set before the waiter is
  // published, cancelled once the receive has ended.
  std::weak_ptr<LoopDeadlines> loop_deadlines;
  LoopDeadlines::Key loop_deadline{};
  // Ends this receive when the runtime it was started on shuts down, so
  // that the suspended task unwinds on that runtime and no later send or
  // close posts to its executor once it is gone.
  std::optional<Runtime::ShutdownHook> runtime_hook;
  std::weak_ptr<AsyncWaiter> self;
  ~AsyncWaiter() override { end_loop_deadline(); }
  void end_loop_deadline() noexcept {
    if (auto d = loop_deadlines.lock()) d->cancel(loop_deadline);
    loop_deadlines.reset();
  }
  bool holds_receiver() const override { return true; }
  void fulfil_locked(RecvResult<T> r, PostAfter &post_after) override {
    if (!handler) return;
    if (!loop_deadlines.expired()) {
      // Taken off the loop's deadlines outside the channel's mutex, which
      // wakes nobody, and before the handler is posted: once the task
      // resumes, its wait has left nothing behind.
      if (auto me = self.lock()) post_after.push_back([me] { me->end_loop_deadline(); });
    }
    auto ex = asio::get_associated_executor(*handler, asio::system_executor());
    // std::function needs a copyable target; the shared holder keeps the
    // move-only handler and result.
    auto job = std::make_shared<std::pair<Handler, RecvResult<T>>>(std::move(*handler), std::move(r));
    handler.reset();
    post_after.push_back([ex, job]() mutable {
      asio::post(ex, [job]() mutable { std::move(job->first)(std::move(job->second)); });
    });
    if (timer) {
      // An ended receive must not leave its timer pending until the deadline.
      if (auto me = self.lock()) {
        post_after.push_back([me] {
          auto tex = me->timer->get_executor();
          // Destroyed here too, on its own executor: the last reference to
          // the waiter may be dropped on the sender's thread after the
          // receiver's io_context is gone, and a timer must not outlive it.
          asio::post(tex, [me] { me->timer.reset(); });
        });
      }
    }
  }
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  ChunkQueue<T> queue;
  std::deque<std::shared_ptr<Waiter<T>>> waiters;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  std::size_t receivers = 0;  // live Receivers plus pending asynchronous receives
  bool closed = false;
  // Whether try_recv may find more than an empty channel: set wherever an
  // item is queued (a batch send sets it just after it lets the mutex go),
  // the channel closes or its last sending end goes; cleared only by a
  // try_recv or try_recv_batch that finds none of them, under the mutex.
  // Read by both without it: a waiting requester looks for its reply
  // before and after each read of the socket, and a polling consumer
  // between the stream's batches, and both mostly find nothing.
  //
  // It has a cache line of its own, and is stored only when it changes: a
  // consumer that polls reads it without pause, and on the line of the
  // mutex and the queue, which the sender writes on every send, each of
  // those writes first took the line back from the poller's core.
  alignas(64) std::atomic<bool> may_recv{true};
  char may_recv_line_rest_[64 - sizeof(std::atomic<bool>)];
  void mark_recv() {
    if (!may_recv.load(std::memory_order_relaxed)) may_recv.store(true, std::memory_order_release);
  }
  // Set by a wake_blocked that found no blocking receive waiting: the next
  // one returns Empty at once. Cleared by every blocking receive's return
  // and when the channel serves again (reopen_sender).
  bool wake_pending = false;
  // The most items a batch receive found queued since one last emptied the
  // queue (under the mutex); the largest such backlog once a receive has
  // emptied it, until a receiver takes it (take_drained_backlog).
  std::size_t backlog_peak = 0;
  std::atomic<std::size_t> drained_backlog{0};

  // What to destroy or run once the mutex is released. The fulfilled
  // waiters in `done` outlive the runs of `posts`.
  struct Aftermath {
    // Made only when something is thrown out: an empty queue allocates
    // (its deque's first block), and most operations throw out nothing.
    std::optional<ChunkQueue<T>> trash_queue;
    ChunkQueue<T> &trash() { return trash_queue ? *trash_queue : trash_queue.emplace(); }
    std::optional<T> trash_one;
    FirstInPlace<std::shared_ptr<Waiter<T>>> done;
    PostAfter posts;
    void run() {
      posts.for_each([](auto &p) { p(); });
    }
  };

  // Hands `r` to the waiter at `it` and takes it off the list.
  void fulfil_locked(typename std::deque<std::shared_ptr<Waiter<T>>>::iterator it, RecvResult<T> r,
                     Aftermath &a) {
    auto w = std::move(*it);
    waiters.erase(it);
    w->fulfil_locked(std::move(r), a.posts);
    if (w->holds_receiver()) release_receiver_locked(a);
    a.done.push_back(std::move(w));
  }

  void wake_all_locked(RecvStatus s, Aftermath &a) {
    while (!waiters.empty()) fulfil_locked(waiters.begin(), RecvResult<T>(s), a);
  }

  // The first waiter takes an item from the sender's hand.
  bool item_waiter_locked() const { return !waiters.empty() && !waiters.front()->wants_batch(); }

  // After items were queued: a batch waiter first in line comes for them.
  void wake_batch_waiter_locked(Aftermath &a) {
    if (waiters.empty() || !waiters.front()->wants_batch()) return;
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->wake_locked(a.posts);
    a.done.push_back(std::move(w));
  }

  // After a batch receive that left items queued: the waiters behind it
  // get them, item waiters one each, and the next batch waiter is woken
  // (it hands on in turn after its own take).
  void hand_on_locked(Aftermath &a) {
    while (!queue.empty() && item_waiter_locked())
      fulfil_locked(waiters.begin(), RecvResult<T>(queue.pop_front()), a);
    if (!queue.empty()) wake_batch_waiter_locked(a);
  }

  // Moves from `item` only when it is taken; a refused item stays with
  // the caller, who destroys it after the mutex is released.
  std::optional<SendError> send_keep(T &item) {
    Aftermath a;
    std::optional<SendError> err;
    {
      std::lock_guard lk(mu);
      if (closed) {
        err = SendError::Closed;
      } else if (receivers == 0) {
        err = SendError::ReceiveClosed;
      } else if (item_waiter_locked()) {
        fulfil_locked(waiters.begin(), RecvResult<T>(std::move(item)), a);
      } else if (capacity != 0 && queue.size() >= capacity) {
        err = SendError::Full;
      } else {
        queue.push_back(std::move(item));
        mark_recv();
        wake_batch_waiter_locked(a);
      }
    }
    a.run();
    return err;
  }

  std::optional<SendError> send(T item) { return send_keep(item); }

  // Like send, but a bounded channel that is full drops its oldest queued
  // item to take the new one instead of refusing it.
  DisplacingSend send_displacing(T item) {
    Aftermath a;
    DisplacingSend out;
    {
      std::lock_guard lk(mu);
      if (closed) {
        out.error = SendError::Closed;
      } else if (receivers == 0) {
        out.error = SendError::ReceiveClosed;
      } else if (item_waiter_locked()) {
        fulfil_locked(waiters.begin(), RecvResult<T>(std::move(item)), a);
      } else {
        if (capacity != 0 && queue.size() >= capacity) {
          a.trash_one.emplace(queue.pop_front());
          out.displaced = true;
        }
        queue.push_back(std::move(item));
        mark_recv();
        wake_batch_waiter_locked(a);
      }
      if (out.error) a.trash_one.emplace(std::move(item));
    }
    a.run();
    return out;
  }

  // Every item of `items`, in order, under one hold of the mutex; `items`
  // is left empty (its capacity kept for the next batch). A bounded channel
  // keeps the newest `capacity` of queue and batch together. Without
  // `wake`, a batch waiter is left waiting beside what was queued, for the
  // sender's hand_on once it has sent what belongs together; waiters for
  // one item still get theirs.
  BatchSend send_batch_displacing(std::vector<T> &items, bool wake = true) {
    Aftermath a;
    BatchSend out;
    std::size_t from = 0;
    bool queued = false;
    {
      std::lock_guard lk(mu);
      if (closed) {
        out.error = SendError::Closed;
      } else if (receivers == 0) {
        out.error = SendError::ReceiveClosed;
      } else {
        // A waiter means an empty queue: the oldest items go to the waiters
        // that wait for one.
        while (from < items.size() && item_waiter_locked())
          fulfil_locked(waiters.begin(), RecvResult<T>(std::move(items[from++])), a);
        std::size_t rest = items.size() - from;
        if (capacity != 0 && rest > capacity) {
          // The oldest of the batch would only be pushed out again.
          out.displaced += rest - capacity;
          for (std::size_t k = rest - capacity; k; --k) a.trash().push_back(std::move(items[from++]));
          rest = capacity;
        }
        if (capacity != 0 && queue.size() + rest > capacity) {
          const std::size_t drop = queue.size() + rest - capacity;
          out.displaced += drop;
          queue.drop_front(drop, a.trash());
        }
        // The batch becomes a chunk as it is, or joins the last one of a
        // backlog (ChunkQueue::push_chunk).
        if (rest) {
          queue.push_chunk(items, from);
          queued = true;
          if (wake) wake_batch_waiter_locked(a);
        }
      }
    }
    // Marked once the mutex is free: a polling consumer that sees the flag
    // goes straight for the mutex, and found it held by this sender, and
    // slept on it, for the sender to wake with a system call. A consumer
    // that clears the flag does so under the mutex on finding the queue
    // empty, so before this batch went in, and the load below sees it.
    if (queued) mark_recv();
    a.run();
    // What was not taken, and the moved-from shells, go outside the mutex.
    items.clear();
    return out;
  }

  // What is queued goes to the waiters, as after a send that wakes them.
  void hand_on() {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      if (!closed) hand_on_locked(a);
    }
    a.run();
  }

  void close() {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      mark_recv();
      a.trash().swap(queue);
      wake_all_locked(RecvStatus::Closed, a);
    }
    a.run();
  }

  void drop_sender() {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      if (--senders == 0 && !closed) {
        mark_recv();
        wake_all_locked(RecvStatus::SendClosed, a);
      }
    }
    a.run();
  }

  // With the mutex held; nobody is left to take the queued items.
  void release_receiver_locked(Aftermath &a) {
    if (--receivers == 0 && !queue.empty()) a.trash().swap(queue);
  }

  void drop_receiver() {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      release_receiver_locked(a);
    }
  }

  // Outcome available without waiting, or nullopt.
  std::optional<RecvResult<T>> poll_locked() {
    if (closed) return RecvResult<T>(RecvStatus::Closed);
    if (!queue.empty()) return RecvResult<T>(queue.pop_front());
    if (senders == 0) return RecvResult<T>(RecvStatus::SendClosed);
    return std::nullopt;
  }

  RecvResult<T> try_recv() {
    if (!may_recv.load(std::memory_order_acquire)) return RecvResult<T>(RecvStatus::Empty);
    std::lock_guard lk(mu);
    if (auto r = poll_locked()) return std::move(*r);
    may_recv.store(false, std::memory_order_relaxed);
    return RecvResult<T>(RecvStatus::Empty);
  }

  // Moves up to `max` queued items to the end of `out`; how many. Mutex held.
  std::size_t take_locked(std::vector<T> &out, std::size_t max) {
    if (closed) return 0;
    backlog_peak = std::max(backlog_peak, queue.size());
    const std::size_t n = queue.take(out, max);
    if (n && queue.empty()) {
      if (backlog_peak > drained_backlog.load(std::memory_order_relaxed))
        drained_backlog.store(backlog_peak, std::memory_order_relaxed);
      backlog_peak = 0;
    }
    return n;
  }

  // Queues items[from...] before everything queued, as the oldest: a
  // receiver gives back what it took and will not hand out. The bound is
  // not applied here: the next displacing send drops what is over it,
  // oldest first, and counts it as every drop is counted. A closed channel
  // throws them out. `items` is left empty.
  void give_back(std::vector<T> &items, std::size_t from) {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      if (closed) {
        for (std::size_t i = from; i < items.size(); ++i) a.trash().push_back(std::move(items[i]));
      } else if (from < items.size()) {
        queue.push_front_chunk(items, from);
        mark_recv();
        // A waiter means the queue was empty: it comes for them now.
        hand_on_locked(a);
      }
    }
    a.run();
    items.clear();
  }

  // Keeps a receiver's emptied vector for the next batch a sender builds,
  // while the queue has room for another spare; `items` is left without
  // a vector either way (one not kept is freed after the mutex).
  void recycle(std::vector<T> &items) {
    items.clear();
    {
      std::lock_guard lk(mu);
      if (!closed && queue.offer_spare(items)) return;
    }
    std::vector<T>().swap(items);
  }

  // Frees the queue's spare vectors beyond the first `keep` (after the
  // mutex).
  void shed_spares(std::size_t keep) {
    std::vector<std::vector<T>> freed;
    std::lock_guard lk(mu);
    queue.shed_spares(keep, freed);
    // `freed` goes after the mutex: locals die in reverse order.
  }

  // Takes up to `max` queued items under `lk`, which it releases; hands
  // what is left to the waiters behind. 0: nothing queued, `lk` still held.
  std::size_t take_and_hand_on(std::unique_lock<std::mutex> &lk, std::vector<T> &out,
                               std::size_t max) {
    const std::size_t n = take_locked(out, max);
    if (n == 0) return 0;
    // An aftermath only when someone may be waiting behind.
    std::optional<Aftermath> a;
    if (!queue.empty() && !waiters.empty()) hand_on_locked(a.emplace());
    lk.unlock();
    if (a) a->run();
    return n;
  }

  // A consumer that polls faster than items come finds the channel empty
  // on most calls: those look at the flag alone and leave the mutex, and
  // its cache line, to the sender.
  RecvResult<std::size_t> try_recv_batch(std::vector<T> &out, std::size_t max) {
    if (!may_recv.load(std::memory_order_acquire)) return RecvResult<std::size_t>(RecvStatus::Empty);
    std::unique_lock lk(mu);
    if (closed) return RecvResult<std::size_t>(RecvStatus::Closed);
    if (std::size_t n = take_and_hand_on(lk, out, max)) return RecvResult<std::size_t>(n);
    if (senders == 0) return RecvResult<std::size_t>(RecvStatus::SendClosed);
    may_recv.store(false, std::memory_order_relaxed);
    return RecvResult<std::size_t>(RecvStatus::Empty);
  }

  // Takes what is queued, up to `max`; on an empty queue it waits as a
  // batch waiter (woken when items are queued, to take them itself) until
  // the deadline.
  template <class Clock, class Dur>
  RecvResult<std::size_t> recv_batch_until(const std::chrono::time_point<Clock, Dur> &deadline,
                                           std::vector<T> &out, std::size_t max) {
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) return RecvResult<std::size_t>(RecvStatus::Closed);
      if (std::size_t n = take_and_hand_on(lk, out, max)) return RecvResult<std::size_t>(n);
      if (senders == 0) return RecvResult<std::size_t>(RecvStatus::SendClosed);
      if (Clock::now() >= deadline) return RecvResult<std::size_t>(RecvStatus::Timeout);
      auto w = std::make_shared<BlockingWaiter<T>>(true);
      waiters.push_back(w);
      w->cv.wait_until(lk, deadline, [&] { return w->woken || w->result.has_value(); });
      if (w->result) return RecvResult<std::size_t>(w->result->status());
      // Woken: another receiver may have been quicker, so look again.
      if (!w->woken) std::erase(waiters, w);
    }
  }

  // Ends the blocking receive of one item that waits now with Empty, or,
  // when none waits, makes the next one return so at once. False when a
  // receive would not wait anyway (an item queued, the channel closed or
  // without sending ends).
  bool wake_blocked() {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      if (closed || !queue.empty() || senders == 0) return false;
      auto it = std::find_if(waiters.begin(), waiters.end(), [](const auto &w) { return w->blocks_for_item(); });
      if (it != waiters.end()) {
        fulfil_locked(it, RecvResult<T>(RecvStatus::Empty), a);
      } else {
        wake_pending = true;
      }
    }
    a.run();
    return true;
  }

  template <class Clock, class Dur>
  RecvResult<T> recv_until(const std::chrono::time_point<Clock, Dur> *deadline) {
    std::unique_lock lk(mu);
    if (auto r = poll_locked()) {
      wake_pending = false;
      return std::move(*r);
    }
    if (std::exchange(wake_pending, false)) return RecvResult<T>(RecvStatus::Empty);
    if (deadline && Clock::now() >= *deadline) return RecvResult<T>(RecvStatus::Timeout);
    auto w = std::make_shared<BlockingWaiter<T>>();
    waiters.push_back(w);
    if (deadline) {
      w->cv.wait_until(lk, *deadline, [&] { return w->result.has_value(); });
    } else {
      w->cv.wait(lk, [&] { return w->result.has_value(); });
    }
    wake_pending = false;
    if (w->result) return std::move(*w->result);
    std::erase(waiters, w);
    return RecvResult<T>(RecvStatus::Timeout);
  }

  // `deadline` nullptr: no time-out.
  template <class Handler>
  static void start_async(const std::shared_ptr<ChannelState> &self, Handler handler,
                          const std::chrono::steady_clock::time_point *deadline) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::optional<RecvResult<T>> ready;
    {
      std::lock_guard lk(self->mu);
      // Emplaced, not assigned: an item type may be move-only without
      // move assignment (the lazy stream records).
      if (auto r = self->poll_locked()) ready.emplace(std::move(*r));
      if (!ready && deadline && std::chrono::steady_clock::now() >= *deadline) {
        ready.emplace(RecvStatus::Timeout);
      }
      // Registered before the waiter exists, so that a refusal (the
      // runtime is shutting down) leaves the handler where it is. The cell
      // is filled under the mutex the ender takes first.
      std::optional<Runtime::ShutdownHook> hook;
      auto cell = std::make_shared<std::weak_ptr<Waiter<T>>>();
      if (!ready) {
        if (Runtime *rt = Runtime::current()) {
          std::weak_ptr<ChannelState> ws = self;
          hook = rt->on_shutdown([ws, cell] {
            auto st = ws.lock();
            if (!st) return;
            std::shared_ptr<Waiter<T>> wp;
            {
              std::lock_guard lk2(st->mu);
              wp = cell->lock();
            }
            if (wp) st->cancel(wp, RecvStatus::Cancelled);
          });
          // No new wait may begin on a runtime that is shutting down.
          if (!hook) ready.emplace(RecvStatus::Cancelled);
        }
      }
      if (!ready) {
        // A pending receive is a receiving end of its own until it ends, so
        // the item is not refused while its caller is suspended.
        auto w = std::make_shared<AsyncWaiter<T, Handler>>(std::move(handler));
        w->self = w;
        w->runtime_hook = std::move(hook);
        *cell = w;
        ++self->receivers;
        std::weak_ptr<ChannelState> ws = self;
        std::weak_ptr<Waiter<T>> ww = w;
        auto time_out = [ws, ww] {
          auto st = ws.lock();
          auto wp = ww.lock();
          if (st && wp) st->cancel(wp, RecvStatus::Timeout);
        };
        LoopDeadlines *on_loop = deadline ? Runtime::lent_deadlines() : nullptr;
        if (on_loop) {
          if (auto key = on_loop->add(*deadline, time_out)) {
            w->loop_deadline = *key;
            w->loop_deadlines = on_loop->weak_from_this();
          } else {
            on_loop = nullptr;  // the loop was found closed: the workers time it
          }
        }
        if (deadline && !on_loop) {
          auto ex = asio::get_associated_executor(*w->handler, asio::system_executor());
          w->timer.emplace(ex, *deadline);
          w->timer->async_wait([time_out](const std::error_code &ec) {
            if (!ec) time_out();  // else cancelled: the receive has ended already
          });
        }
        if (slot.is_connected()) {
          // The slot is never cleared: the installed handler holds only weak
          // references and does nothing once the receive has ended.
          slot.assign([ws, ww](asio::cancellation_type) {
            auto st = ws.lock();
            auto wp = ww.lock();
            if (st && wp) st->cancel(wp, RecvStatus::Cancelled);
          });
        }
        self->waiters.push_back(std::move(w));
        return;
      }
    }
    auto ex = asio::get_associated_executor(handler, asio::system_executor());
    auto job = std::make_shared<std::pair<Handler, RecvResult<T>>>(std::move(handler), std::move(*ready));
    asio::post(ex, [job]() mutable { std::move(job->first)(std::move(job->second)); });
  }

  // Ends a waiting receive with `why` unless it has ended already.
  void cancel(const std::shared_ptr<Waiter<T>> &w, RecvStatus why) {
    Aftermath a;
    {
      std::lock_guard lk(mu);
      auto it = std::find_if(waiters.begin(), waiters.end(),
                             [&](const auto &x) { return x.get() == w.get(); });
      if (it == waiters.end()) return;  // already fulfilled
      fulfil_locked(it, RecvResult<T>(why), a);
    }
    a.run();
  }
};

}  // namespace detail

template <class T>
class Receiver;

// A sending end. Copies are further sending ends; the channel reports
// SendClosed to its receivers once every one is gone.
template <class T>
class Sender {
 public:
  using value_type = T;
  Sender() = default;
  Sender(const Sender &o) : st_(o.st_) { add(); }
  Sender(Sender &&o) noexcept = default;
  Sender &operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Any thread; never waits.
  [[nodiscard]] std::optional<SendError> send(T item) const { return st_->send(std::move(item)); }
  // Any thread; never waits. A refused item is left in `item`, for a caller
  // that must not lose it without a trace.
  [[nodiscard]] std::optional<SendError> try_send(T &item) const { return st_->send_keep(item); }
  // Any thread; never waits. A full bounded channel makes room by dropping
  // its oldest item.
  [[nodiscard]] DisplacingSend send_displacing(T item) const {
    return st_->send_displacing(std::move(item));
  }
  // Any thread; never waits. The items of `items` in order, under one hold
  // of the mutex and with one wake per waiting receiver; `items` is left
  // empty. A full bounded channel drops its oldest items (those of the
  // batch last).
  // With `wake` false the waiting receivers are not woken: hand_on does
  // that, once for several such sends.
  [[nodiscard]] BatchSend send_batch_displacing(std::vector<T> &items, bool wake = true) const {
    return st_->send_batch_displacing(items, wake);
  }
  void hand_on() const { st_->hand_on(); }
  void close() const { st_->close(); }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }
  // Identifies the channel: equal for every end of one channel.
  const void *channel_id() const noexcept { return st_.get(); }
  void reset() {
    if (st_) st_->drop_sender();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  friend class Receiver<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A receiving end. Copies are further receiving ends competing for items.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver &o) : st_(o.st_) { add(); }
  Receiver(Receiver &&o) noexcept = default;
  Receiver &operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Any thread; never waits.
  RecvResult<T> try_recv() const { return st_->try_recv(); }
  // Blocks the calling thread (never a runtime worker or the messaging
  // context thread; Python callers release the interpreter lock first).
  RecvResult<T> recv() const {
    return st_->template recv_until<std::chrono::steady_clock, std::chrono::steady_clock::duration>(
        nullptr);
  }
  template <class Clock, class Dur>
  RecvResult<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) const {
    return st_->recv_until(&deadline);
  }
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> d) const {
    return recv_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  // Any thread; never waits. Ends a blocking receive of this channel that
  // waits now (recv, recv_until, recv_for) with Empty, nothing received,
  // or, when none waits, the next one to begin: its caller looks again at
  // whatever else it waits for. Asynchronous and batch receives are not
  // touched. False when a receive would not wait anyway: an item is
  // queued, or the channel is closed or has no sending end left.
  bool wake_blocked() const { return st_->wake_blocked(); }

  // Completes with RecvResult<T> on the handler's executor. Supports
  // per-operation cancellation (any type), which completes it with
  // Cancelled unless an item was already handed to it.
  template <class Token = asio::use_awaitable_t<>>
  auto async_recv(Token &&token = Token{}) const {
    return asio::async_initiate<Token, void(RecvResult<T>)>(
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> st) {
          detail::ChannelState<T>::start_async(st, std::move(handler), nullptr);
        },
        token, st_);
  }
  // The same with a deadline: completes with Timeout when it passes. The
  // handler's executor must be an I/O executor (a coroutine's is).
  template <class Token = asio::use_awaitable_t<>>
  auto async_recv_until(std::chrono::steady_clock::time_point deadline,
                        Token &&token = Token{}) const {
    return asio::async_initiate<Token, void(RecvResult<T>)>(
        [deadline](auto handler, std::shared_ptr<detail::ChannelState<T>> st) {
          detail::ChannelState<T>::start_async(st, std::move(handler), &deadline);
        },
        token, st_);
  }
  template <class Rep, class Period, class Token = asio::use_awaitable_t<>>
  auto async_recv_for(std::chrono::duration<Rep, Period> d, Token &&token = Token{}) const {
    return async_recv_until(std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                            std::forward<Token>(token));
  }

  void close() const { st_->close(); }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  // Moves up to `max` items (at least 1) to the end of `out` under one hold
  // of the mutex: the count, or why there is none (Closed, SendClosed,
  // Empty), in try_recv's order.
  RecvResult<std::size_t> try_recv_batch(std::vector<T> &out, std::size_t max) const {
    return st_->try_recv_batch(out, max);
  }
  // Gives items[from...] back to the channel, ahead of everything queued
  // (they were taken from it and not used); `items` is left empty.
  void give_back(std::vector<T> &items, std::size_t from) const { st_->give_back(items, from); }
  // Gives the vector of `items` (its items dropped) to the channel's
  // spares, whose vectors senders build their batches in, or frees it when
  // the channel has enough of them: `items` is left with no vector. A
  // receiver that gathers from many chunks at once and kept each chunk's
  // vector would keep room for a whole batch in each, and take every
  // vector that it kept out of the senders' reach, so that they made more.
  void recycle(std::vector<T> &items) const { st_->recycle(items); }
  // Blocks like recv_until for the first item, then takes what else is
  // queued: up to `max` items (at least 1) in all.
  template <class Clock, class Dur>
  RecvResult<std::size_t> recv_batch_until(std::chrono::time_point<Clock, Dur> deadline,
                                           std::vector<T> &out, std::size_t max) const {
    return st_->recv_batch_until(deadline, out, max);
  }

  std::size_t len() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.size();
  }
  // The largest backlog batch receives found (the items queued when one
  // came) before one of them emptied the queue, since the last call; 0 when
  // none has emptied it since. A receiver that ran behind learns how far
  // once, when it has caught up: the memory that backlog held is free then.
  std::size_t take_drained_backlog() const {
    auto &d = st_->drained_backlog;
    return d.load(std::memory_order_relaxed) ? d.exchange(0, std::memory_order_relaxed) : 0;
  }
  // Frees the spare vectors the queue keeps for senders' batches, but one:
  // a receiver that has caught up with a backlog, whose end brought the
  // spares to their bound, leaves the channel the room of one batch, as
  // before the backlog (the next backlog makes what it needs again).
  void shed_spares() const { st_->shed_spares(1); }
  // The items the queue's vectors have room for (ChunkQueue::room): what
  // the channel holds in memory, which its bound keeps near len().
  std::size_t room() const {
    std::lock_guard lk(st_->mu);
    return st_->queue.room();
  }
  std::size_t sender_count() const {
    std::lock_guard lk(st_->mu);
    return st_->senders;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }
  // Receives waiting for an item or a batch (diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lk(st_->mu);
    return st_->waiters.size();
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }
  const void *channel_id() const noexcept { return st_.get(); }
  void reset() {
    if (st_) st_->drop_receiver();
    st_.reset();
  }
  // A new sending end of a channel that has none left, nothing queued,
  // no receive waiting and no receiving end but this one, and is not
  // closed: the channel is as good as new and can serve again. An empty
  // Sender when any of that does not hold.
  Sender<T> reopen_sender() const {
    if (!st_) return Sender<T>();
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed || st_->senders != 0 || st_->receivers != 1 || !st_->queue.empty() ||
          !st_->waiters.empty())
        return Sender<T>();
      // With the sending end below it holds nothing to receive; only this
      // end could look before that end is counted.
      st_->may_recv.store(false, std::memory_order_relaxed);
      st_->wake_pending = false;
    }
    // Nobody else holds an end, so nothing can change it in between.
    return Sender<T>(st_);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// `capacity` 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace velvona
