// The five receiver classes, made from one template: they differ only in
// their channel and in the Python value of an item (stream/receiverClass.h).
#include "stream/receiverClass.h"

#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "client/asyncCalls.h"
#include "client/awaitable.h"
#include "errors/clientTexts.h"
#include "stream/lazyClass.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// A stream record the router left unindexed is indexed as it is taken,
// and dropped (with its error line) when its payload is refused; any
// other item is kept as it is.
template <class Item>
bool taken_item_kept(Item &item) {
  if constexpr (requires { item.indexed(); }) return index_taken(item);
  return true;
}

// The wait of one recv() on its own receiving end, on the shared runtime.
// A cancelled future cancels the wait, which then takes no item.
template <class K>
asio::awaitable<Converter> recv_op(Receiver<typename K::Item> rx) {
  for (;;) {
    auto op = rx.async_recv(asio::use_awaitable);
    RecvResult<typename K::Item> r = co_await std::move(op);
    if (!r) co_return fail(failure(ClientText::ReceiverError, to_string(r.status())));
    // Converter is copyable; the item moves into the new object once.
    auto item = std::make_shared<typename K::Item>(r.take());
    if (!taken_item_kept(*item)) continue;
    co_return [item]() { return K::into_py(std::move(*item)); };
  }
}

// A recv() that found a taken record: the future completes with it.
template <class K>
asio::awaitable<Converter> recv_taken_op(std::shared_ptr<typename K::Item> item) {
  co_return [item]() { return K::into_py(std::move(*item)); };
}

// The receiver class is never borrowed: its value is only touched with the
// interpreter lock held, and no method gives the lock up meanwhile (the
// channel's own mutex is taken with the lock held, as the senders never
// wait for the interpreter).
template <class K>
PyObject *Receiver_recv(PyObject *self, PyObject *) {
  self_ref<ReceiverObject<typename K::Item>> me;
  if (!me.check(self, K::spec())) return nullptr;
  std::shared_ptr<TakenRecords<typename K::Item>> t = me->value.taken;
  while (!t->empty()) {
    auto item = std::make_shared<typename K::Item>(std::move(t->items[t->next++]));
    if (!taken_item_kept(*item)) continue;
    PyObject *fut = make_awaitable(recv_taken_op<K>(item));
    // No future (no running loop, ...): the operation never started and
    // the record goes back, first.
    if (!fut) t->put_back(std::move(*item));
    return fut;
  }
  return make_awaitable(recv_op<K>(me->value.rx()));
}

// The next taken record as its object: null with the error set when it
// cannot be made, or null alone when every record left was dropped as it
// was taken (its payload refused). Lock held.
template <class K>
PyObject *hand_out(TakenRecords<typename K::Item> &t) {
  using Item = typename K::Item;
  while (!t.empty()) {
    Item &item = t.items[t.next++];
    if constexpr (requires { Item::prefetch_read(item); }) {
      // Built on the reading thread's core: its lines are asked for while
      // the caller's loop runs, before the next call moves it.
      if (!t.empty()) Item::prefetch_read(t.items[t.next]);
    }
    PyObject *obj = K::into_py(std::move(item));
    if constexpr (requires { item.indexed(); }) {
      // Indexed in its object rather than in the batch, whose lines then
      // go back to the reading thread as that thread last wrote them.
      if (obj && !index_taken(reinterpret_cast<cell_object<Item> *>(obj)->value)) {
        Py_DECREF(obj);
        continue;
      }
    }
    return obj;
  }
  return nullptr;
}

// A try_recv that finds nothing is most often one turn of a polling loop.
// A short spin-wait hint before it returns lets that loop's core rest for a
// moment. Without it the loop slowed the very stream it waited for: in A/B
// runs of a try_recv loop the stream's reading thread spent 311 ns a tick
// without the hint and 282 ns with it, likely where the host runs the two
// threads on one physical core. It costs an empty poll a fraction of a
// microsecond.
inline void empty_poll_pause() {
  for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

// An empty holder takes the channel's next batch; the interpreter lock stays
// held, and the channel's lock is taken only for the take.
template <class K>
PyObject *Receiver_try_recv_body(PyObject *self, PyObject *) {
  self_ref<ReceiverObject<typename K::Item>> me;
  if (!me.check(self, K::spec())) return nullptr;
  if constexpr (K::kBatch == 1) {
    RecvResult<typename K::Item> r = me->value.rx().try_recv();
    if (!r) {
      empty_poll_pause();
      Py_RETURN_NONE;
    }
    return K::into_py(r.take());
  } else {
    TakenRecords<typename K::Item> &t = *me->value.taken;
    for (;;) {
      if (t.empty()) {
        // The shells go first: an empty vector takes a whole chunk by a swap.
        t.items.clear();
        t.next = 0;
        if (!me->value.rx().try_recv_batch(t.items, K::kBatch)) {
          empty_poll_pause();
          Py_RETURN_NONE;
        }
      }
      if (PyObject *obj = hand_out<K>(t)) return obj;
      if (PyErr_Occurred()) return nullptr;
      // Every record taken was refused: the next batch.
    }
  }
}

// try_recv: a record already taken is handed out without the boundary's
// bookkeeping (nothing there can fail but the allocation, which sets its
// error, nor drop a reference or wait); everything else takes the guarded
// body.
template <class K>
PyObject *Receiver_try_recv(PyObject *self, PyObject *unused) {
  if constexpr (K::kBatch > 1) {
    if (Py_TYPE(self) == K::spec().type && K::item_class_built()) {
      TakenRecords<typename K::Item> &t = *reinterpret_cast<ReceiverObject<typename K::Item> *>(self)
                                               ->value.taken;
      if (!t.empty()) {
        if (PyObject *obj = hand_out<K>(t)) return obj;
        if (PyErr_Occurred()) return nullptr;
      }
    }
  }
  return entry<Receiver_try_recv_body<K>>(self, unused);
}

template <class K>
struct receiver_tables {
  static inline PyMethodDef methods[] = {
      {"recv", method<Receiver_recv<K>>(), METH_NOARGS, "recv($self)\n--\n\n"},
      {"try_recv", reinterpret_cast<PyCFunction>(Receiver_try_recv<K>), METH_NOARGS,
       "try_recv($self)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
};

template <class K>
class_spec receiver_spec(const char *name) {
  return {
      .name = name,
      .doc = "",
      .basicsize = sizeof(ReceiverObject<typename K::Item>),
      .dealloc = dealloc<ReceiverObject<typename K::Item>>,
      .own = {.methods = receiver_tables<K>::methods},
  };
}

template <const auto &T>
PyObject *lazy_into_py(class_spec &spec, stream::LazyRecord<T> &&r) {
  return LazyPool<T>::create(spec, std::move(r));
}

}  // namespace

class_spec TickSTKv1Receiver_spec = receiver_spec<TickStkReceiverKind>("TickSTKv1Receiver");
class_spec TickFOPv1Receiver_spec = receiver_spec<TickFopReceiverKind>("TickFOPv1Receiver");
class_spec BidAskSTKv1Receiver_spec = receiver_spec<BidAskStkReceiverKind>("BidAskSTKv1Receiver");
class_spec BidAskFOPv1Receiver_spec = receiver_spec<BidAskFopReceiverKind>("BidAskFOPv1Receiver");
class_spec OrderEventReceiver_spec = receiver_spec<OrderEventReceiverKind>("OrderEventReceiver");

// The four stream kinds: a receiving end of their channel, a new lazy object.
#define VN_STREAM_RECEIVER_KIND_(Kind, rx, Class)                                           \
  Receiver<Kind::Item> Kind::take(const ApiClient &c) { return c.stream_channels().rx; }  \
  class_spec &Kind::spec() { return Class##Receiver_spec; }                                \
  PyObject *Kind::into_py(Item &&item) { return lazy_into_py(Class##_spec, std::move(item)); } \
  bool Kind::item_class_built() { return Class##_spec.type != nullptr; }
VN_STREAM_RECEIVER_KIND_(TickStkReceiverKind, tick_stk_rx, TickSTKv1)
VN_STREAM_RECEIVER_KIND_(TickFopReceiverKind, tick_fop_rx, TickFOPv1)
VN_STREAM_RECEIVER_KIND_(BidAskStkReceiverKind, bidask_stk_rx, BidAskSTKv1)
VN_STREAM_RECEIVER_KIND_(BidAskFopReceiverKind, bidask_fop_rx, BidAskFOPv1)
#undef VN_STREAM_RECEIVER_KIND_

Receiver<OrderEventReceiverKind::Item> OrderEventReceiverKind::take(const ApiClient &c) {
  return c.order_event_receiver();
}
class_spec &OrderEventReceiverKind::spec() { return OrderEventReceiver_spec; }
bool OrderEventReceiverKind::item_class_built() { return true; }
// (OrderState, OrderEventDict); the event's own data names its state.
PyObject *OrderEventReceiverKind::into_py(Item &&item) {
  return order_event_into_py(std::move(item.second));
}

}  // namespace velvona::py
