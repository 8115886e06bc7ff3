#pragma once
// The nine kinds of pushed data that handler threads hand to callbacks,
// one struct each: the channel a thread drains, the fields it decodes
// before it takes the interpreter lock, how an item is offered to the
// callback slot(s), the start mark (every kind runs one thread per login)
// and the names of the kind's log lines:
//
//   struct TickStkKind {
//     using Item = stream::TickSTKv1Optimized;
//     static constexpr KindNames names{...};
//     static constexpr std::atomic<bool> ClientShared::*started = &...;
//     static Receiver<Item> take(ClientSession &s);
//     static void predecode(Item &item);          // no lock
//     template <class D> static void deliver(D &d, ClientShared &s, Item &&item);
//   };
//
// The six stream kinds also name their class's pool (stream/lazyPool.h)
// and `deliver_object(d, s, obj)`, which offers an object whose record the
// thread built into pooled room without the lock (and drops the thread's
// reference to it).
//
// `deliver` runs with the interpreter lock held and calls d.offer(slot,
// call names, args) once per callback the item goes to; `args()` builds
// what the callback is called with (CallArgs below), and is called only
// when the slot holds a callback. D is the blocking or the asyncio
// delivery (handlerLoop.h), which calls the callback with them there and
// then, or on the callback's event loop.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "classes.h"
#include "client/clientState.h"
#include "client/session.h"
#include "mqbind/mqclient.h"
#include "stream/lazyPool.h"
#include "stream/receiverClass.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/channel.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py::handlers {

// The names of one callback in log lines: "<label> callback error: ",
// "<label> async callback error: ", "Failed to schedule <schedule> coroutine: ".
struct CallNames {
  const char *label;
  const char *schedule;
};

// The names of a kind's thread: "<ends> sender disconnected" (blocking),
// "<ends> async sender disconnected" (asyncio), under `target` or
// `async_target`.
struct KindNames {
  CallNames call;
  const char *ends;
  const char *target;
  const char *async_target;
};

// A receiving end of the channel of `take` on the session's library client;
// a stand-in session has none, and gets one of a channel without senders.
template <class Item, class Take>
Receiver<Item> receiver_of(ClientSession &s, Take take) {
  if (std::shared_ptr<ApiClient> c = s.api_client()) return take(*c);
  return make_channel<Item>(1).second;
}

// Decodes the elements named into the record's caches, so that the Python
// object starts with them. A malformed element is left for the attribute
// read to report: the record is still delivered.
template <const auto &T, std::size_t... K>
void predecode_elements(stream::LazyRecord<T> &r) {
  r.template prime<K...>();
}

// The Python value of a session event: the code and name handed on for the
// messaging client's event code.
struct EventName {
  std::uint32_t code;
  const char *name;
};
EventName name_session_event(std::uint32_t event);
inline constexpr std::uint32_t kSessionDownEvent = 1;

// A JSON value as new Python objects (dict keys in the value's order, which
// is ascending byte order); entries that cannot be added are left out.
PyObject *json_value_to_py(const nlohmann::json &v);

// What a callback is called with: one argument, or (spread) a tuple of
// its arguments. `args` is a new reference, or null with the exception set
// when it could not be built.
struct CallArgs {
  PyObject *args;
  bool spread = false;
};

// callable(record) for the six stream kinds, callable(state, data),
// callable(topic, msg), callable(code, event_code, info, event) and
// callable() for the others.
template <const auto &T>
CallArgs record_args(class_spec &spec, stream::LazyRecord<T> &&r);
CallArgs order_args(OrderEventItem &&item);
CallArgs quote_args(const LegacyQuote &q);
CallArgs event_args(const bind::SessionEvent &e, EventName n);
CallArgs no_args();

namespace detail {
template <const auto &T> constexpr std::size_t el(const char *name) {
  return stream::element_index(T, name);
}
}  // namespace detail

#define VN_STREAM_HANDLER_KIND_(Kind, Table, Class, Slot, Rx, Started, Label, Module, ...)        \
  struct Kind {                                                                                  \
    using Item = stream::LazyRecord<stream::kinds::Table>;                                      \
    static constexpr KindNames names{{Label, Label}, Label,                                     \
                                     "_core::api::stream::handlers::" Module,                   \
                                     "_core::api::stream::async_handlers::" Module};            \
    static constexpr std::atomic<bool> ClientShared::*started =                                 \
        &ClientShared::Started;                                                                  \
    static Receiver<Item> take(ClientSession &s) {                                              \
      return receiver_of<Item>(s, [](ApiClient &c) { return c.stream_channels().Rx; });         \
    }                                                                                            \
    static void predecode(Item &item) {                                                         \
      predecode_elements<stream::kinds::Table __VA_OPT__(, ) __VA_ARGS__>(item);                \
    }                                                                                            \
    template <class D> static void deliver(D &d, ClientShared &s, Item &&item) {                \
      d.offer(s.slot(CallbackKind::Slot), names.call,                                           \
              [&] { return record_args(Class##_spec, std::move(item)); });                      \
    }                                                                                            \
    using Pool = LazyPool<stream::kinds::Table>;                                                \
    static class_spec &spec() { return Class##_spec; }                                          \
    template <class D> static void deliver_object(D &d, ClientShared &s, PyObject *obj) {       \
      d.offer(s.slot(CallbackKind::Slot), names.call,                                           \
              [&] { return CallArgs{std::exchange(obj, nullptr)}; });                           \
      Py_XDECREF(obj); /* the slot was empty */                                                  \
    }                                                                                            \
  };

#define VN_EL_(Table, name) detail::el<stream::kinds::Table>(name)
VN_STREAM_HANDLER_KIND_(TickStkKind, kTickStkV1, TickSTKv1, TickStk, tick_stk_rx,
                        tick_stk_handler_started, "Tick STK", "tick_stk",
                        VN_EL_(kTickStkV1, "code"), VN_EL_(kTickStkV1, "close"),
                        VN_EL_(kTickStkV1, "simtrade"))
VN_STREAM_HANDLER_KIND_(TickFopKind, kTickFopV1, TickFOPv1, TickFop, tick_fop_rx,
                        tick_fop_handler_started, "Tick FOP", "tick_fop",
                        VN_EL_(kTickFopV1, "code"), VN_EL_(kTickFopV1, "close"),
                        VN_EL_(kTickFopV1, "simtrade"))
VN_STREAM_HANDLER_KIND_(BidAskStkKind, kBidAskStkV1, BidAskSTKv1, BidAskStk, bidask_stk_rx,
                        bidask_stk_handler_started, "BidAsk STK", "bidask_stk",
                        VN_EL_(kBidAskStkV1, "code"), VN_EL_(kBidAskStkV1, "simtrade"))
VN_STREAM_HANDLER_KIND_(BidAskFopKind, kBidAskFopV1, BidAskFOPv1, BidAskFop, bidask_fop_rx,
                        bidask_fop_handler_started, "BidAsk FOP", "bidask_fop",
                        VN_EL_(kBidAskFopV1, "code"), VN_EL_(kBidAskFopV1, "simtrade"))
VN_STREAM_HANDLER_KIND_(QuoteStkKind, kQuoteStkV1, QuoteSTKv1, QuoteStk, quote_stk_rx,
                        quote_stk_handler_started, "Quote STK", "quote_stk")
VN_STREAM_HANDLER_KIND_(QuoteFopKind, kQuoteFopV1, QuoteFOPv1, QuoteFop, quote_fop_rx,
                        quote_fop_handler_started, "Quote FOP", "quote_fop")
#undef VN_EL_
#undef VN_STREAM_HANDLER_KIND_

// Order and deal events: callable(state, data).
struct OrderKind {
  using Item = OrderEventItem;
  static constexpr KindNames names{{"Order", "order"}, "Order event",
                                   "_core::api::stream::handlers::order",
                                   "_core::api::stream::async_handlers::order"};
  static constexpr std::atomic<bool> ClientShared::*started = &ClientShared::order_handler_started;
  static Receiver<Item> take(ClientSession &s) {
    return receiver_of<Item>(s, [](ApiClient &c) { return c.order_event_receiver(); });
  }
  static void predecode(Item &) {}
  template <class D> static void deliver(D &d, ClientShared &s, Item &&item) {
    d.offer(s.slot(CallbackKind::Order), names.call, [&] { return order_args(std::move(item)); });
  }
};

// Legacy quotes: callable(topic, msg); the JSON value is converted only
// for a callback that takes it.
struct LegacyQuoteKind {
  using Item = LegacyQuote;
  static constexpr KindNames names{{"Quote", "quote"}, "Quote",
                                   "_core::api::stream::handlers::quote",
                                   "_core::api::stream::async_handlers::quote"};
  static constexpr std::atomic<bool> ClientShared::*started = &ClientShared::quote_handler_started;
  static Receiver<Item> take(ClientSession &s) {
    return receiver_of<Item>(s, [](ApiClient &c) { return c.stream_channels().legacy_rx; });
  }
  static void predecode(Item &) {}
  template <class D> static void deliver(D &d, ClientShared &s, Item &&item) {
    d.offer(s.slot(CallbackKind::LegacyQuote), names.call, [&] { return quote_args(item); });
  }
};

// Session events: the event callback with the event's name, and on session
// down the session-down callback after it (each slot read on its own).
struct EventKind {
  using Item = bind::SessionEvent;
  static constexpr KindNames names{{"Event", "event"}, "Event",
                                   "_core::api::stream::handlers::event",
                                   "_core::api::stream::async_handlers::event"};
  static constexpr CallNames session_down{"Session down", "session_down"};
  static constexpr std::atomic<bool> ClientShared::*started = &ClientShared::event_handler_started;
  static Receiver<Item> take(ClientSession &s) {
    return receiver_of<Item>(s, [](ApiClient &c) { return c.mq().session_event_receiver(); });
  }
  static void predecode(Item &) {}
  template <class D> static void deliver(D &d, ClientShared &s, Item &&item) {
    const EventName n = name_session_event(item.event);
    d.offer(s.slot(CallbackKind::Event), names.call, [&] { return event_args(item, n); });
    if (item.event == kSessionDownEvent) d.offer(s.slot(CallbackKind::SessionDown), session_down, no_args);
  }
};

template <const auto &T>
CallArgs record_args(class_spec &spec, stream::LazyRecord<T> &&r) {
  return {LazyPool<T>::create(spec, std::move(r))};
}

}  // namespace velvona::py::handlers
