#pragma once
// The receiver classes: TickSTKv1Receiver, TickFOPv1Receiver,
// BidAskSTKv1Receiver, BidAskFOPv1Receiver and OrderEventReceiver. Each
// object owns one receiving end of its channel and competes with every
// other end (other receivers, handler threads) for the items: each item
// goes to exactly one of them. A kind below names its channel, its class
// and the Python value of an item:
//
//   struct TickStkReceiverKind {
//     using Item = stream::TickSTKv1Optimized;
//     static Receiver<Item> take(const ApiClient &c);   // a new receiving end
//     static class_spec &spec();                        // TickSTKv1Receiver_spec
//     static PyObject *into_py(Item &&item);            // a new TickSTKv1
//   };
//
// `recv()` returns an asyncio future completed from the shared runtime with
// the next item (a second receiving end waits for it; cancelling the
// future ends the wait); `try_recv()` returns the oldest queued item or
// None and never waits.
//
// A stream kind's receivers take the channel's records a batch at a time
// (what the reading thread handed over with one read, up to kBatch), and
// hand them out one per call: a try_recv loop then takes the channel's
// mutex once per batch, not once per tick. The records taken and not yet
// handed out are held per channel, shared by every receiver object of it
// (TakenRecords below), so that receivers of one kind still share the
// messages one by one, oldest first; they are taken from the channel:
// the channel's bound and its drops no longer apply to them, a callback's
// handler thread of the same kind does not get them, and a channel that is
// closed or has lost its senders still hands them out before it reports
// that. Each record is indexed as it is handed out, in its new object, and
// one whose payload the index scan refuses is dropped there with its error
// line (streamChannels.h). Order events are taken one at a time (kBatch 1),
// as before.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "classes.h"
#include "glue/pyclass.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/channel.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py {

// The records the receiver objects of one channel took from it and have
// not handed out yet: items[next...], oldest first (those before `next`
// are moved-from shells, destroyed with the next take). Interpreter lock
// held for every use, which is all the locking it needs: no method of a
// receiver gives the lock up while it touches them. When the last
// receiver object of the channel goes, the records it took and never
// handed out go back to the front of the channel, for the next receiver or
// a callback of the kind (a program that makes a receiver for each call
// would otherwise lose most of every batch).
template <class Item>
struct TakenRecords {
  explicit TakenRecords(const Receiver<Item> &r) : rx(r) {}
  TakenRecords(const TakenRecords &) = delete;
  TakenRecords &operator=(const TakenRecords &) = delete;
  ~TakenRecords() {
    if (!empty()) rx.give_back(items, next);
  }
  Receiver<Item> rx;
  std::vector<Item> items;
  std::size_t next = 0;
  bool empty() const { return next == items.size(); }
  // Puts a record handed out back in front, for a call that failed after
  // it took it. Python code ran meanwhile, so another thread may have
  // taken records, or a new batch; records are not assignable, so the
  // front shell is rebuilt in place, or the batch moved behind it.
  void put_back(Item &&item) {
    if (next > 0) {
      std::destroy_at(&items[next - 1]);
      std::construct_at(&items[next - 1], std::move(item));
      --next;
      return;
    }
    std::vector<Item> again;
    again.reserve(items.size() + 1);
    again.push_back(std::move(item));
    for (Item &i : items) again.push_back(std::move(i));
    items.swap(again);
  }
};

// The value of a receiver object: the taken records of its channel, whose
// holder also holds the receiving end.
template <class Item>
struct ReceiverState {
  explicit ReceiverState(const Receiver<Item> &r) : taken(taken_of(r)) {}
  // The receiving end, the holder's own.
  const Receiver<Item> &rx() const { return taken->rx; }
  std::shared_ptr<TakenRecords<Item>> taken;

 private:
  // The channel's holder of taken records, shared with the receiver
  // objects of the channel that are alive. A live holder keeps its
  // channel alive (its objects hold receiving ends), so a channel's
  // address names one holder while it is found. Lock held.
  static std::shared_ptr<TakenRecords<Item>> taken_of(const Receiver<Item> &r) {
    static std::unordered_map<const void *, std::weak_ptr<TakenRecords<Item>>> by_channel;
    std::erase_if(by_channel, [](const auto &e) { return e.second.expired(); });
    std::weak_ptr<TakenRecords<Item>> &w = by_channel[r.channel_id()];
    std::shared_ptr<TakenRecords<Item>> t = w.lock();
    if (!t) w = t = std::make_shared<TakenRecords<Item>>(r);
    return t;
  }
};

template <class Item>
using ReceiverObject = cell_object<ReceiverState<Item>>;

// A new receiver object of kind K owning a copy of `rx` (null with the error
// set when it cannot be made). Lock held.
template <class K>
PyObject *receiver_into_py(const Receiver<typename K::Item> &rx) {
  return create<ReceiverObject<typename K::Item>>(K::spec(), rx);
}

// The five kinds (stream/receivers.cpp).
// kBatch: the most records one take moves out of the channel. A stream
// read brings up to some two thousand ticks, handed over in chunks of at
// most 512 records (the router's batch), which a take of at most this many
// swaps out whole. `item_class_built()`: the
// class of an item exists, so that handing one out cannot fail on
// building it.
#define VN_RECEIVER_KIND_(Kind, ItemType, Getter, Batch)            \
  struct Kind {                                                     \
    using Item = ItemType;                                          \
    static constexpr char getter[] = Getter;                        \
    static constexpr char getter_doc[] = Getter "($self)\n--\n\n"; \
    static constexpr std::size_t kBatch = Batch;                    \
    static Receiver<Item> take(const ApiClient &c);                 \
    static class_spec &spec();                                      \
    static PyObject *into_py(Item &&item);                          \
    static bool item_class_built();                                 \
  };
VN_RECEIVER_KIND_(TickStkReceiverKind, stream::TickSTKv1Optimized, "get_tick_stk_v1_receiver", 1024)
VN_RECEIVER_KIND_(TickFopReceiverKind, stream::TickFOPv1Optimized, "get_tick_fop_v1_receiver", 1024)
VN_RECEIVER_KIND_(BidAskStkReceiverKind, stream::BidAskSTKv1Optimized, "get_bidask_stk_v1_receiver", 1024)
VN_RECEIVER_KIND_(BidAskFopReceiverKind, stream::BidAskFOPv1Optimized, "get_bidask_fop_v1_receiver", 1024)
VN_RECEIVER_KIND_(OrderEventReceiverKind, OrderEventItem, "get_order_event_receiver", 1)
#undef VN_RECEIVER_KIND_

}  // namespace velvona::py
