#pragma once
// The callback methods of both client classes: ten setters, ten clearers,
// set_context and the ten on_* decorators. Their block on each class is
// `callback_block<C>`.
//
// A setter checks the callable (on VelvonaAsync also that it is an async
// function, and captures the running loop beside it), binds it to the
// context when asked, stores it in its slot and starts the kind's handler
// thread (callbacks/handlerLoop.h). Every kind runs one thread per login,
// claimed through its start mark: registering again while it runs only
// replaces the callback in the slot, which the thread reads for every item,
// so a client re-registering a callback in a loop does not gather threads.
// A clearer only empties its slot: the thread drops the items while it is
// empty.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <optional>

#include "callbacks/handlerLoop.h"
#include "client/asyncCalls.h"
#include "client/blockingCalls.h"
#include "errors/clientTexts.h"
#include "glue/args.h"
#include "glue/pyclass.h"

namespace velvona::py {

namespace callbacks {

// What a setter stores: `cb` itself, or with `bind` a functools.partial of
// cb and the context held now. Null with the error set.
ref bind_callback(PyObject *cb, CallbackSlot &context, bool bind);
// inspect.iscoroutinefunction(cb): 1, 0, or -1 with the error set.
int is_coroutine_function(PyObject *cb);
// asyncio.get_running_loop(), or null with asyncio's error set.
ref running_loop();
// A decorator that calls `setter` on `client` by name with the function it
// is given (and `bind` when it is 0 or 1; -1 passes none) and returns the
// function itself.
PyObject *make_decorator(PyObject *client, const char *setter, const char *name, int bind);

// Claims kind K's handler thread of a client: false when its start mark
// says one runs already.
template <class K> bool claim(ClientShared &s) { return !(s.*K::started).exchange(true); }
template <class K> void unclaim(ClientShared &s) { (s.*K::started).store(false); }

template <class K> bool spawn(VelvonaValue &v) {
  if (!claim<K>(*v.shared)) return true;
  if (!v.session) {
    unclaim<K>(*v.shared);
    return raise(ClientText::NotAuthenticated), false;
  }
  if (!handlers::start_handler<K, handlers::BlockingDelivery>(v.shared, K::take(*v.session))) {
    unclaim<K>(*v.shared);
    return false;
  }
  return true;
}

// The receiver is made under a read permit, waited for without the
// interpreter lock: the login or logout that holds the lock for writing
// may need the interpreter lock before it lets go.
template <class K> bool spawn(VelvonaAsyncValue &v) {
  if (!claim<K>(*v.shared)) return true;
  std::optional<Receiver<typename K::Item>> rx;
  {
    gil_released nogil;
    ClientLock::Permit p = v.lock->read_blocking();
    if (p.value()) rx = K::take(*p.value());
  }
  if (!rx) {
    unclaim<K>(*v.shared);
    return raise(ClientText::NotAuthenticated), false;
  }
  if (!handlers::start_handler<K, handlers::AsyncDelivery>(v.shared, std::move(*rx))) {
    unclaim<K>(*v.shared);
    return false;
  }
  return true;
}

// One kind of registration: its slot, the handler kind it starts, its
// method names and texts.
#define VN_REGISTRATION_(Name, Slot, Kind, Bindable, Setter, Clearer, Decorator, BDoc, ADoc,   \
                         ClearADoc)                                                            \
  struct Name {                                                                                \
    static constexpr CallbackKind slot = CallbackKind::Slot;                                   \
    using kind = handlers::Kind;                                                               \
    static constexpr bool bindable = Bindable;                                                 \
    static constexpr char setter[] = Setter;                                                   \
    static constexpr char clearer[] = Clearer;                                                 \
    static constexpr char decorator[] = Decorator;                                             \
    static constexpr char blocking_doc[] =                                                     \
        Setter "($self, callback" BIND_(Bindable) ")\n--\n\n" BDoc;                            \
    static constexpr char async_doc[] = Setter "($self, callback" BIND_(Bindable) ")\n--\n\n" ADoc; \
    static constexpr char clear_doc[] = Clearer "($self)\n--\n\n";                             \
    static constexpr char clear_async_doc[] = Clearer "($self)\n--\n\n" ClearADoc;             \
    static constexpr const char *decorator_doc =                                               \
        Bindable ? Decorator "($self, bind=False)\n--\n\nParameterized decorator: @api." Decorator "()" \
                 : Decorator "($self, callback=None)\n--\n\nSupports both `@api." Decorator    \
                             "` and `@api." Decorator "()`.";                                  \
  };
#define BIND_(b) BIND_##b
#define BIND_true ", bind=False"
#define BIND_false ""

VN_REGISTRATION_(EventReg, Event, EventKind, false, "set_event_callback", "clear_event_callback",
                 "on_event",
                 "Register a callback for system events.\n\n"
                 "`bind` is not supported for event callbacks.",
                 "Register an async callback for system events.\n\n"
                 "`bind` is not supported for event callbacks.",
                 "")
VN_REGISTRATION_(SessionDownReg, SessionDown, EventKind, false, "set_session_down_callback",
                 "clear_session_down_callback", "on_session_down",
                 "Register a callback invoked when the session goes down (convenience\n"
                 "shortcut that fires on DownError events).\n\n"
                 "The callback signature is `() -> None` \u2014 no arguments.",
                 "Register an async callback invoked when the session goes down.\n\n"
                 "The callback signature is `async () -> None` \u2014 no arguments.",
                 "")
VN_REGISTRATION_(OrderReg, Order, OrderKind, false, "set_order_callback", "clear_order_callback",
                 "on_order",
                 "Register a callback for order events (fills, confirmations, cancellations).\n\n"
                 "`bind` is not supported for order callbacks.",
                 "Register an async callback for order events (fills, confirmations, "
                 "cancellations).\n\n"
                 "The callback must be an async function with signature:\n"
                 "  async def callback(state: OrderState, data: dict) -> None\n\n"
                 "`bind` is not supported for order callbacks.",
                 "Clear the order callback")
VN_REGISTRATION_(QuoteReg, LegacyQuote, LegacyQuoteKind, false, "set_on_quote_callback",
                 "clear_on_quote_callback", "on_quote",
                 "Register a callback for legacy quote data (index tick/bidask).\n"
                 "Callback signature: (topic: str, msg: dict) -> None",
                 "Register an async callback for legacy quote data (index tick/bidask).\n"
                 "Callback signature: async def callback(topic: str, msg: dict) -> None",
                 "")
VN_REGISTRATION_(TickStkReg, TickStk, TickStkKind, true, "set_on_tick_stk_v1_callback",
                 "clear_on_tick_stk_v1_callback", "on_tick_stk_v1", "", "", "")
VN_REGISTRATION_(TickFopReg, TickFop, TickFopKind, true, "set_on_tick_fop_v1_callback",
                 "clear_on_tick_fop_v1_callback", "on_tick_fop_v1", "", "", "")
VN_REGISTRATION_(BidAskStkReg, BidAskStk, BidAskStkKind, true, "set_on_bidask_stk_v1_callback",
                 "clear_on_bidask_stk_v1_callback", "on_bidask_stk_v1", "", "", "")
VN_REGISTRATION_(BidAskFopReg, BidAskFop, BidAskFopKind, true, "set_on_bidask_fop_v1_callback",
                 "clear_on_bidask_fop_v1_callback", "on_bidask_fop_v1", "", "", "")
VN_REGISTRATION_(QuoteStkReg, QuoteStk, QuoteStkKind, true, "set_on_quote_stk_v1_callback",
                 "clear_on_quote_stk_v1_callback", "on_quote_stk_v1", "", "", "")
VN_REGISTRATION_(QuoteFopReg, QuoteFop, QuoteFopKind, true, "set_on_quote_fop_v1_callback",
                 "clear_on_quote_fop_v1_callback", "on_quote_fop_v1", "", "", "")
#undef BIND_false
#undef BIND_true
#undef BIND_
#undef VN_REGISTRATION_

template <class C, class R> constexpr const char *setter_doc() {
  return C::blocking ? R::blocking_doc : R::async_doc;
}
template <class C, class R> constexpr const char *clearer_doc() {
  return C::blocking ? R::clear_doc : R::clear_async_doc;
}

template <class C, class R>
PyObject *set_callback(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
  static const signature sig(C::name, setter_doc<C, R>());
  PyObject *a[2] = {nullptr, nullptr};
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<typename C::object> me;
  if (!me.exclusive(self, C::spec())) return nullptr;
  bool bind = false;
  if constexpr (R::bindable) {
    if (!arg(a[1], "bind", bind)) return nullptr;
  }
  PyObject *cb = a[0];
  if (!PyCallable_Check(cb)) return raise(ClientText::CallbackNotCallable);
  if constexpr (!C::blocking) {
    const int is = is_coroutine_function(cb);
    if (is < 0) return nullptr;
    if (!is) return raise(ClientText::CallbackNotAsync);
  }
  ClientShared &shared = *me->value.shared;
  ref stored = bind_callback(cb, shared.slot(CallbackKind::Context), bind);
  if (!stored) return nullptr;
  if constexpr (!C::blocking) {
    ref loop = running_loop();
    if (!loop) return nullptr;
    stored = ref(PyTuple_Pack(2, stored.get(), loop.get()));
    if (!stored) return nullptr;
  }
  shared.slot(R::slot).set(std::move(stored));
  if (!spawn<typename R::kind>(me->value)) return nullptr;
  Py_RETURN_NONE;
}

template <class C, class R> PyObject *clear_callback(PyObject *self, PyObject *) {
  self_ref<typename C::object> me;
  if (!me.exclusive(self, C::spec())) return nullptr;
  me->value.shared->slot(R::slot).clear();
  Py_RETURN_NONE;
}

inline constexpr char kSetContextDoc[] = "set_context($self, context)\n--\n\n";

template <class C>
PyObject *set_context(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const signature sig(C::name, kSetContextDoc);
  PyObject *a[1] = {nullptr};
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<typename C::object> me;
  if (!me.shared(self, C::spec())) return nullptr;
  me->value.shared->slot(CallbackKind::Context)
      .set(a[0] == Py_None ? ref() : ref::borrow(a[0]));
  Py_RETURN_NONE;
}

// on_event(callback=None) and its callback-style siblings; on_tick_stk_v1(bind=False)
// and the other bind-style ones.
template <class C, class R>
PyObject *decorator(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const signature sig(C::name, R::decorator_doc);
  PyObject *a[1] = {nullptr};
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<typename C::object> me;
  if (!me.check(self, C::spec())) return nullptr;
  if constexpr (R::bindable) {
    bool bind = false;
    if (!arg(a[0], "bind", bind)) return nullptr;
    return make_decorator(self, R::setter, R::decorator, bind ? 1 : 0);
  } else {
    if (a[0] && a[0] != Py_None) {
      ref r(PyObject_CallMethod(self, R::setter, "(O)", a[0]));
      if (!r) return nullptr;
      return Py_NewRef(a[0]);
    }
    return make_decorator(self, R::setter, R::decorator, -1);
  }
}

template <class C, class R> std::array<PyMethodDef, 3> rows_of() {
  constexpr int fast = METH_FASTCALL | METH_KEYWORDS;
  return {{{R::setter, method<set_callback<C, R>>(), fast, setter_doc<C, R>()},
           {R::clearer, method<clear_callback<C, R>>(), METH_NOARGS, clearer_doc<C, R>()},
           {R::decorator, method<decorator<C, R>>(), fast, R::decorator_doc}}};
}

template <class C, class... Rs> PyMethodDef *callback_methods() {
  static std::array<PyMethodDef, 3 * sizeof...(Rs) + 2> table = [] {
    std::array<PyMethodDef, 3 * sizeof...(Rs) + 2> t{};
    std::size_t i = 0;
    t[i++] = {"set_context", method<set_context<C>>(), METH_FASTCALL | METH_KEYWORDS,
              kSetContextDoc};
    (
        [&] {
          for (const PyMethodDef &m : rows_of<C, Rs>()) t[i++] = m;
        }(),
        ...);
    t[i] = {nullptr, nullptr, 0, nullptr};
    return t;
  }();
  return table.data();
}

}  // namespace callbacks

// The callback block of class C.
template <class C>
inline method_block callback_block{
    .methods = callbacks::callback_methods<C, callbacks::EventReg, callbacks::SessionDownReg,
                                           callbacks::OrderReg, callbacks::QuoteReg,
                                           callbacks::TickStkReg, callbacks::TickFopReg,
                                           callbacks::BidAskStkReg, callbacks::BidAskFopReg,
                                           callbacks::QuoteStkReg, callbacks::QuoteFopReg>(),
};

}  // namespace velvona::py
