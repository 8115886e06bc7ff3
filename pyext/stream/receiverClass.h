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
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "classes.h"
#include "glue/pyclass.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/channel.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py {

template <class Item>
using ReceiverObject = cell_object<Receiver<Item>>;

// A new receiver object of kind K owning a copy of `rx` (null with the error
// set when it cannot be made). Lock held.
template <class K>
PyObject *receiver_into_py(const Receiver<typename K::Item> &rx) {
  return create<ReceiverObject<typename K::Item>>(K::spec(), rx);
}

// The five kinds (stream/receivers.cpp).
#define VN_RECEIVER_KIND_(Kind, ItemType, Getter)                   \
  struct Kind {                                                     \
    using Item = ItemType;                                          \
    static constexpr char getter[] = Getter;                        \
    static constexpr char getter_doc[] = Getter "($self)\n--\n\n"; \
    static Receiver<Item> take(const ApiClient &c);                 \
    static class_spec &spec();                                      \
    static PyObject *into_py(Item &&item);                          \
  };
VN_RECEIVER_KIND_(TickStkReceiverKind, stream::TickSTKv1Optimized, "get_tick_stk_v1_receiver")
VN_RECEIVER_KIND_(TickFopReceiverKind, stream::TickFOPv1Optimized, "get_tick_fop_v1_receiver")
VN_RECEIVER_KIND_(BidAskStkReceiverKind, stream::BidAskSTKv1Optimized, "get_bidask_stk_v1_receiver")
VN_RECEIVER_KIND_(BidAskFopReceiverKind, stream::BidAskFOPv1Optimized, "get_bidask_fop_v1_receiver")
VN_RECEIVER_KIND_(OrderEventReceiverKind, OrderEventItem, "get_order_event_receiver")
#undef VN_RECEIVER_KIND_

}  // namespace velvona::py
