#pragma once
// The handler threads of both clients: one loop for the nine kinds of
// handlerKinds.h, in two delivery modes.
//
// A thread waits on its channel in rounds of 100 ms (so a quiet thread sees
// the client's stop flag within one round), then takes what is queued, up
// to kBatch: the channel's front chunk (the records of one socket read), or
// on an asyncio thread as many chunks as make kBatch. It decodes the kind's
// early fields without the interpreter lock, and takes the lock once for
// the batch (an asyncio batch goes to its loop once, whole). The items are offered one after the
// other, in channel order, each reading its slot afresh, so a callback set,
// replaced or cleared by a callback takes effect from the next item.
//
// The thread has its own Python thread state, made once and kept: the lock
// is taken and given back with it per batch (making and dropping a thread
// state per message costs far more than the callback).
//
// - blocking (Velvona): the callback is called on the thread; a failure is
//   logged at ERROR "<label> callback error: <debug>".
// - asyncio (VelvonaAsync): the slot holds (callback, loop); the items of
//   one batch bound for one loop and callback reach it in one
//   call_soon_threadsafe as one task, which calls the callback for each,
//   in order, and runs its coroutine's first step there; a coroutine that
//   suspends goes on in a task of its own and the batch goes on with the
//   next item (asyncBatch.h). A call or a coroutine that ends with an
//   exception is logged at ERROR "<label> async callback error: <debug>"
//   and the next one runs. At most kAsyncWindow batches of a thread are
//   out on their loops at a time, until each has begun its last item: a
//   loop slower than the stream is not handed more than it runs, and
//   meanwhile the channel's bound drops the oldest items, as it does for a
//   slow blocking callback.
//
// A thread ends at the top of a round when the stop flag is set, or when
// its channel is closed or has lost its senders (logged at INFO); in the
// latter two cases it clears its kind's start mark, so the next
// registration starts a new thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "callbacks/handlerKinds.h"
#include "client/clientState.h"
#include "client/worker.h"
#include "glue/gil.h"
#include "velvona/freedMemory.h"
#include "velvona/log.h"

namespace velvona::py::handlers {

inline constexpr std::chrono::milliseconds kRound{100};
inline constexpr std::size_t kBatch = 1024;
inline constexpr std::size_t kAsyncWindow = 2;
inline constexpr std::size_t kPrefetchAhead = 4;
// The most chunks of a channel one batch is gathered from as they are, and
// the size below which a chunk's items are moved onto the part before it
// instead (see run_handler).
inline constexpr std::size_t kBatchParts = 8;
inline constexpr std::size_t kSmallChunk = 64;
// A backlog at least this long (about 800 KB of stock ticks), once the
// handler has caught up with it, has the freed memory given back (see
// run_handler; at most once every ten seconds, however often).
inline constexpr std::size_t kGiveBackBacklog = kBatch;

// The thread's own Python thread state. acquire/release take and give back
// the interpreter lock with it; not RAII, because a thread that asks for
// the lock while the interpreter finalizes is ended by the host with a
// forced unwind, and nothing may then touch the lock or Python on the way
// out.
class ThreadState {
 public:
  explicit ThreadState(PyInterpreterState *interp) : ts_(PyThreadState_New(interp)) {}
  ThreadState(const ThreadState &) = delete;
  ThreadState &operator=(const ThreadState &) = delete;
  bool ok() const { return ts_ != nullptr; }
  void acquire() {
    PyEval_RestoreThread(ts_);
    py::detail::enter_boundary();
  }
  void release() {
    py::detail::leave_boundary();
    PyEval_SaveThread();
  }
  // Clears and deletes the state; left alone while the interpreter
  // finalizes (it goes with the interpreter).
  void destroy();

 private:
  PyThreadState *ts_;
};

// What a handler thread's slots held when it last read them, for one hold
// of the interpreter lock. A slot is read again only when its version has
// moved since: a callback set, replaced or cleared (by the callback itself
// or by another thread) is still seen from the next item on, while an
// unchanged one costs one load per item instead of the slot's mutex and a
// reference taken and dropped. The references go at the end of each hold
// (drop()), so none outlives the hold that read it. A kind reads at most
// kSlots slots (the session events read two). Lock held.
class SlotCache {
 public:
  // The slot's object (borrowed; null when the slot is empty), kept until
  // the next get of the same slot or drop().
  PyObject *get(CallbackSlot &slot) {
    // Entries are filled in order and emptied together: the first that is
    // this slot's or free is the one.
    for (Entry &e : entries_) {
      if (e.slot != &slot && e.slot) continue;
      if (!e.slot || e.version != slot.version()) {
        e.slot = &slot;
        // Read before the old reference goes: its release may run code
        // that sets the slot again, which the version then shows.
        e.obj = slot.get(e.version);
      }
      return e.obj.get();
    }
    // More slots than kept: read as each offer did before.
    spare_ = slot.get();
    return spare_.get();
  }
  void drop() {
    for (Entry &e : entries_) {
      e.slot = nullptr;
      e.obj = ref();
    }
    spare_ = ref();
  }

 private:
  static constexpr std::size_t kSlots = 2;
  struct Entry {
    CallbackSlot *slot = nullptr;
    std::uint64_t version = 0;
    ref obj;
  };
  std::array<Entry, kSlots> entries_;
  ref spare_;
};

// Blocking delivery: call, log a failure, drop the result.
class BlockingDelivery {
 public:
  explicit BlockingDelivery(const KindNames &k) : k_(k) {}
  template <class Args> void offer(CallbackSlot &slot, const CallNames &n, Args &&make_args) {
    PyObject *cb = slots_.get(slot);
    if (!cb) return;
    const CallArgs a = make_args();
    PyObject *r = nullptr;
    if (a.args) {
      r = a.spread ? PyObject_Call(cb, a.args, nullptr) : PyObject_CallOneArg(cb, a.args);
      Py_DECREF(a.args);
    }
    if (!r) {
      VN_LOG_ERROR(k_.target, "{} callback error: {}", n.label, py_exception_debug_text());
    }
    Py_XDECREF(r);
    if (&slot != counted_) {
      settle_counts();
      counted_ = &slot;
    }
    ++calls_;
  }
  void flush() {}
  // The end of a hold of the lock.
  void end_hold() {
    settle_counts();
    slots_.drop();
  }
  void reset() {}

 private:
  void settle_counts() {
    if (counted_ && calls_) counted_->count_calls(calls_);
    calls_ = 0;
  }

  const KindNames &k_;
  SlotCache slots_;
  // The calls made through counted_ in this hold, not yet added to it.
  CallbackSlot *counted_ = nullptr;
  std::uint64_t calls_ = 0;
};

// The batches of one asyncio handler thread that are out on their event
// loops and not finished there yet: one reference to its loop per batch.
// Shared with the batches' finished() callable, which runs on the loops'
// threads; its own mutex, never held while Python code runs.
class BatchesOut {
 public:
  // Lock held.
  void add(PyObject *loop);
  // Lock held: a batch on `loop` finished (its task's last act).
  void finished(PyObject *loop);
  // Lock held: forgets the batches of loops that were closed, which will
  // never finish them.
  void forget_closed();
  // No lock: waits up to one round for fewer than kAsyncWindow batches out.
  bool wait_for_room();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ref> loops_;
};

// Asyncio delivery: the calls of a batch, handed to their loops in
// flush(). The items are kept with the callback their slot held when they
// were offered, in runs of one loop and one callback each, and every run
// goes to its loop as one task, which calls the callback for each item
// there and begins what it gives (asyncBatch.h). The coroutines are made
// on the loop, each just before it runs: made here, a batch's coroutines
// all lived until their task got to them, so the interpreter's cycle
// collector found hundreds of young objects at every pass and spent a
// quarter of this thread's time walking them. Lives as long as its
// thread; used with the lock held.
class AsyncDelivery {
 public:
  explicit AsyncDelivery(const KindNames &k) : k_(k) {}
  template <class Args> void offer(CallbackSlot &slot, const CallNames &n, Args &&make_args) {
    PyObject *pair = slots_.get(slot);  // (callback, loop)
    if (!pair) return;
    const CallArgs a = make_args();
    if (!a.args) {
      VN_LOG_ERROR(k_.async_target, "{} async callback error: {}", n.label,
                   py_exception_debug_text());
      return;
    }
    run_for(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), n, a.spread).args.push_back(a.args);
  }
  // The end of a hold of the lock.
  void end_hold() { slots_.drop(); }
  // Hands the batch's runs to their loops, one task each.
  void flush();
  // Drops what the thread made; lock held.
  void reset();
  // Waits (without the lock; it takes it now and then to forget closed
  // loops) until fewer than kAsyncWindow batches are out, or `stop` is set.
  void wait_for_room(ThreadState &ts, const std::atomic<bool> &stop);

 private:
  // Items for one callback on one loop, in channel order.
  struct Run {
    ref callback;
    ref loop;
    const CallNames *names = nullptr;
    bool spread = false;
    std::vector<PyObject *> args;  // owned
  };
  // The last run when it is this callback's on this loop, else a new one
  // (the runs kept from earlier batches are reused with their capacity).
  Run &run_for(PyObject *callback, PyObject *loop, const CallNames &n, bool spread) {
    if (used_) {
      Run &last = runs_[used_ - 1];
      if (last.callback.get() == callback && last.loop.get() == loop && last.names == &n &&
          last.spread == spread)
        return last;
    }
    if (used_ == runs_.size()) runs_.emplace_back();
    Run &r = runs_[used_++];
    r.callback = ref::borrow(callback);
    r.loop = ref::borrow(loop);
    r.names = &n;
    r.spread = spread;
    return r;
  }
  void schedule(Run &run);
  void drop_runs();

  const KindNames &k_;
  SlotCache slots_;
  std::vector<Run> runs_;
  std::size_t used_ = 0;
  ref finished_;  // finished(loop), the batch's last call
  ref chain_;     // loop -> end of this thread's last batch begun there
  std::shared_ptr<BatchesOut> out_ = std::make_shared<BatchesOut>();
};

// The object a stream kind's record is built into (void for the others).
template <class K> struct room_of {
  using type = void;
};
template <class K>
  requires requires { typename K::Pool; }
struct room_of<K> {
  using type = typename K::Pool::Object;
};

// What a handler thread starts with.
template <class K> struct HandlerStart {
  std::shared_ptr<ClientShared> shared;
  Receiver<typename K::Item> rx;
  PyInterpreterState *interp;
};

template <class K, class Delivery> void run_handler(HandlerStart<K> st) {
  ClientShared &shared = *st.shared;
  constexpr bool blocking = std::is_same_v<Delivery, BlockingDelivery>;
  const char *target = blocking ? K::names.target : K::names.async_target;
  const char *mode = blocking ? "" : " async";
  ThreadState ts(st.interp);
  if (!ts.ok()) {
    VN_LOG_ERROR(target, "{}{} handler could not make its thread state", K::names.ends, mode);
    return;
  }
  ready_freed_memory_give_back();
  // Deleted by hand: on a forced unwind its references must be left alone.
  Delivery *d = new Delivery(K::names);
  // An asyncio batch is gathered from the channel's chunks, each taken as
  // the vector its sender filled (one read's records, or the rest of one
  // that a displacing send cut), up to kBatch items: a backlog of many
  // small chunks then costs one task on an event loop per kBatch items
  // rather than per chunk. Items are never moved one by one under the
  // channel's lock, where the reading thread would wait for them.
  // A blocking callback is called per item, whatever the batch: its
  // thread takes one chunk at a time, as the reading thread queued it, and
  // moves none of its items.
  constexpr std::size_t kParts = blocking ? 1 : kBatchParts;
  std::array<std::vector<typename K::Item>, kBatchParts> parts;
  parts[0].reserve(kBatch);
  std::vector<typename K::Item> &batch = parts[0];
  // A stream kind's records are built straight into the objects that go to
  // Python: room for them (stream/lazyPool.h, objects released by earlier
  // callbacks, warm on this core) is taken under the lock at the end of
  // each batch's hold, for the next batch, whose records are then moved in
  // and decoded without the lock. Decoding into the record in the channel
  // instead stored into lines the reading thread's core held, and moving
  // it into the object afterwards copied its caches a second time.
  constexpr bool kDirect = requires { typename K::Pool; };
  using Room = typename room_of<K>::type;
  std::vector<Room *> rooms;
  [[maybe_unused]] std::size_t peak = kSmallChunk;  // see the rooms taken below
  while (!shared.handler_stop.load(std::memory_order_relaxed)) {
    if constexpr (!blocking) {
      d->wait_for_room(ts, shared.handler_stop);
      if (shared.handler_stop.load(std::memory_order_relaxed)) break;
    }
    auto r = st.rx.recv_batch_until(std::chrono::steady_clock::now() + kRound, batch, kBatch);
    if (!r) {
      const bool ended =
          r.status() == RecvStatus::Closed || r.status() == RecvStatus::SendClosed;
      // Cleared before the line that tells of the end: a registration that
      // follows the line starts a new thread, whatever this one still does.
      if (ended) (shared.*K::started).store(false);
      if (r.status() == RecvStatus::Closed) {
        VN_LOG_INFO(target, "{}{} receiver disconnected", K::names.ends, mode);
      } else if (r.status() == RecvStatus::SendClosed) {
        VN_LOG_INFO(target, "{}{} sender disconnected", K::names.ends, mode);
      } else {
        continue;  // the round passed: look at the stop flag again
      }
      break;
    }
    // A closed or drained channel ends the gathering; the next receive
    // reports how it ended. A small chunk is moved onto the part before it
    // here, outside the channel's lock, and its vector taken again.
    std::size_t used = 1;
    for (std::size_t total = batch.size(); total < kBatch && used < kParts;) {
      auto &into = parts[used];
      auto more = st.rx.try_recv_batch(into, kBatch - total);
      if (!more) break;
      total += *more;
      if (into.size() < kSmallChunk) {
        auto &prev = parts[used - 1];
        for (auto &item : into) prev.push_back(std::move(item));
        into.clear();
      } else {
        ++used;
      }
    }
    // Decoded without the interpreter lock, then delivered under one hold
    // of it for the whole batch. On an asyncio thread the loop holds the
    // lock while it runs a batch, so every hold of this thread waits for
    // the loop to let go of it, at the end of the batch it runs (or at the
    // interpreter's switch interval): held once per slice of a batch, the
    // rest of a batch was delivered only after the loop had finished the
    // one before, and the loop waited for it meanwhile.
    std::size_t total = 0;
    for (std::size_t p = 0; p < used; ++p) total += parts[p].size();
    if constexpr (kDirect) {
      // The first `direct` records of the batch move into the rooms taken
      // last time and are decoded there; the rest (a batch larger than
      // any before) the old way, in the channel's record.
      const std::size_t direct = std::min(rooms.size(), total);
      Room **room = rooms.data() + rooms.size() - direct;
      for (std::size_t j = 0; j < std::min(direct, kPrefetchAhead); ++j) K::Pool::prefetch_room(room[j]);
      std::size_t j = 0;  // the record's place in the batch
      // The router may leave the index scan to this thread
      // (streamChannels.h). It is done in the rooms rather than in the
      // batch, whose lines then go back to the reading thread as that
      // thread last wrote them, two records at a time (a record waits
      // here for the next one); a refused record is dropped below.
      typename K::Item *waiting = nullptr;
      auto settle = [](typename K::Item &x) {
        if (index_taken(x)) K::predecode(x);
      };
      auto settle_two = [](typename K::Item &x, typename K::Item &y) {
        const auto [kx, ky] = index_taken(x, y);
        if (kx) K::predecode(x);
        if (ky) K::predecode(y);
      };
      for (std::size_t p = 0; p < used; ++p) {
        auto &part = parts[p];
        for (std::size_t i = 0; i < part.size(); ++i, ++j) {
          // The records were built on the reading thread's core: each
          // one's lines, and its room's, are asked for kPrefetchAhead
          // records before it is moved.
          if (i + kPrefetchAhead < part.size()) K::Item::prefetch_read(part[i + kPrefetchAhead]);
          if (j + kPrefetchAhead < direct) K::Pool::prefetch_room(room[j + kPrefetchAhead]);
          if (j < direct) {
            Room *r = room[j];
            new (&r->value) typename K::Item(std::move(part[i]));
            if (waiting) {
              settle_two(*waiting, r->value);
              waiting = nullptr;
            } else {
              waiting = &r->value;
            }
          } else {
            if (waiting) settle(*std::exchange(waiting, nullptr));
            settle(part[i]);
          }
        }
      }
      if (waiting) settle(*waiting);
      ts.acquire();
      j = 0;
      for (std::size_t p = 0; p < used; ++p) {
        auto &part = parts[p];
        for (std::size_t i = 0; i < part.size(); ++i, ++j) {
          // A large batch's first rooms have left this core's nearer
          // caches since their decode: the lines an object's making
          // writes are asked for ahead.
          if (j + kPrefetchAhead < direct) K::Pool::prefetch_adopt(room[j + kPrefetchAhead]);
          if (j < direct) {
            Room *r = room[j];
            if (!r->value.indexed()) [[unlikely]] {
              std::destroy_at(&r->value);
              K::Pool::give_back(r);
              continue;
            }
            K::deliver_object(*d, shared, K::Pool::adopt(K::spec(), r));
          } else if (part[i].indexed()) [[likely]] {
            K::deliver(*d, shared, std::move(part[i]));
          }
        }
      }
      rooms.resize(rooms.size() - direct);
      // Rooms for a batch as large as the largest so far (at least
      // kSmallChunk, at most kBatch). Sized after this batch alone, a
      // batch larger than the one before it decoded its excess in the
      // channel's records, and each of those then had its filled caches
      // copied into its object under the lock.
      peak = std::max(peak, total);
      while (rooms.size() < peak) {
        Room *r = K::Pool::take_room();
        if (!r) break;
        rooms.push_back(r);
      }
    } else {
      for (std::size_t p = 0; p < used; ++p) {
        for (auto &item : parts[p]) K::predecode(item);
      }
      ts.acquire();
      for (std::size_t p = 0; p < used; ++p) {
        for (auto &item : parts[p]) K::deliver(*d, shared, std::move(item));
      }
    }
    d->flush();
    d->end_hold();
    ts.release();
    for (std::size_t p = 0; p < used; ++p) parts[p].clear();
    // The vectors gathered beyond the first go back to the channel's
    // spares, for the reading thread's next batches. Kept here, each held
    // a batch's room (hundreds of kilobytes of stock ticks) from the first
    // gather that deep on, out of the reading thread's reach, which then
    // made new ones: a heap that grew by a vector now and then, as deeper
    // backlogs came, minutes apart under a steady load.
    for (std::size_t p = 1; p < kParts; ++p) {
      if (parts[p].capacity()) st.rx.recycle(parts[p]);
    }
    // Caught up with a backlog: its records were built on the reading
    // thread and freed on this one, so their memory went back to the
    // reading thread's heap, which keeps it: a channel that ran full held
    // its whole bound that way (megabytes of stock ticks) for as long as
    // the process ran, and later backlogs, not always fitting where the
    // earlier ones were freed, added to it.
    // The spares the backlog's end left with the channel go first, all but
    // one: at their bound they held a few batches' room that the steady
    // stream after it never needs.
    if (st.rx.take_drained_backlog() >= kGiveBackBacklog) {
      st.rx.shed_spares();
      give_back_freed_memory();
    }
  }
  if constexpr (kDirect) {
    if (!rooms.empty() && !interpreter_finalizing()) {
      ts.acquire();
      for (Room *r : rooms) K::Pool::give_back(r);
      ts.release();
    }
  }
  if constexpr (!blocking) {
    ts.acquire();
    d->reset();
    ts.release();
  }
  delete d;
  ts.destroy();
}

// Starts a handler thread of kind K on `rx` and records it. False with the
// error set when no thread can be made. Lock held.
template <class K, class Delivery>
bool start_handler(const std::shared_ptr<ClientShared> &shared, Receiver<typename K::Item> rx) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  HandlerStart<K> st{shared, std::move(rx), PyInterpreterState_Get()};
  std::thread t;
  try {
    t = std::thread([st = std::move(st), finished]() mutable {
      run_handler<K, Delivery>(std::move(st));
      finished->store(true);
    });
  } catch (const std::system_error &e) {
    raise_spawn_failure(e);
    return false;
  }
  shared->threads.prune_and_push(ThreadHandle{std::move(t), std::move(finished)});
  return true;
}

}  // namespace velvona::py::handlers
