#pragma once
// A broker call as both client classes offer it, written once. A
// description is a struct; the templates of blockingCalls.h (Velvona) and
// asyncCalls.h (VelvonaAsync) turn it into a method of each class, so a
// new method is one description plus its entry in its area's list:
//
//   struct SubscribeTrade {
//     static constexpr char name[] = "subscribe_trade";  // method and error context
//     static constexpr char doc[] =                       // both classes' text signature
//         "subscribe_trade($self, account, timeout=5000)\n--\n\n";
//     struct Args { Account account; std::uint32_t timeout = 0; };
//     static bool parse(const call_args &a, Args &out) {  // the matched slots, by name
//       return account_arg(a["account"], out.account);
//     }
//     static asio::awaitable<ApiResult<SubscribeTradeOut>> op(SessionPtr s, Args a);
//     static PyObject *to_py(SubscribeTradeOut &r);        // R to Python, lock held
//   };
//
// What a description may say besides:
// - `blocking_doc` and `async_doc` instead of `doc`, where the two text
//   signatures differ ("usage($self, timeout=5000, cb=None)" / "usage($self)").
// - `timeout`: when Args has it, the templates read the `timeout` argument
//   (absent or None: the default of the blocking text signature) and the
//   description's `parse` leaves it alone.
// - Callback mode: a blocking text signature with `cb` gives Velvona the
//   `timeout=0` mode; the description then names its worker's log `label`
//   ("Usage") and `target` ("_core::api::auth::usage"). The worker runs
//   `op` with the timeout of 0 (the library waits up to a day); logout and
//   dropping the client end a worker that still waits (client/worker.h).
// - A result holder: `holder()` makes the empty result object and
//   `fill(holder, R &)` writes a reply into it. Velvona then creates the
//   holder before it checks the session and returns that same object (in
//   callback mode at once, filled later); VelvonaAsync still gives a new
//   object from `to_py`. Without a holder, callback mode returns
//   `callback_result()` at once, or None; `callback_result(const Args &)`
//   makes it from the call's own arguments (an order's echo).
// - A list result (client/listResult.h): the holder is a list, and the
//   worker appends one object per record, logging a record it cannot make
//   with the description's `element` text ("Failed to append snapshot")
//   and going on with the next.
// - Without a holder the worker makes the object `cb` receives only when
//   there is a `cb`, unless `converts_without_cb()` is true; an object it
//   cannot make is logged with `element` where the description has one.
//   `nothing_to_deliver(const R &)` true: the reply is dropped, nothing is
//   logged and `cb` is not called.
// - `unreceived(const R &)`: in callback mode without `cb`, the worker
//   hands the reply to it instead of dropping it (an order logs what it
//   did, which nobody would otherwise see).
// - `no_callback_warning`: the WARN text callback mode logs, on the
//   description's target, when it is started without `cb`.
// - `answered_without_request(const Args &)`: true when the call answers
//   without asking the broker (a query simulation mode does not offer);
//   callback mode then answers at once like a blocking call, without a
//   worker, and never calls `cb`.
// - `local(ClientSession &, Args &) -> ApiResult<R>` instead of `op`: a call
//   the session answers at once without a request (accounts, CA). Velvona
//   runs it with the interpreter lock held.
// - `access`: how VelvonaAsync reaches the session (an awaitable by
//   default; `immediate` for the members that answer at once or raise
//   "Client is busy"; `waiting_read` for an ordinary method that waits for
//   login or logout to finish).
// - `resolve(ClientSession &, Args &) -> std::optional<failure>`: settles
//   the arguments from the session once it is known to be there (a default
//   account), before any mode is chosen; a failure is raised by the call
//   (Velvona) or by its awaitable (VelvonaAsync).
// - `simulated(Args &) -> R`: VelvonaAsync in simulation mode answers with
//   it at once, before login too, without a session or a request.
// - `attribute = true`: a read-only attribute (a getter) instead of a method.
// - `check(Args &) -> std::optional<failure>`: a check of the arguments'
//   values that comes after the session check and before the operation
//   (a quote type that is none of the known texts). It runs without the
//   interpreter on VelvonaAsync, so it reads only Args.
// - `context(const Args &, bool blocking)`: the operation's name in the
//   messages of its library failures, where it is not `name` (place_order
//   says "place_stock_order" on VelvonaAsync).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <charconv>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "client/session.h"
#include "glue/args.h"
#include "glue/panic.h"
#include "glue/pyclass.h"

namespace velvona::py {

enum class async_access { awaitable, immediate, waiting_read };

// What the two client classes' templates ask of a description.
namespace calls {

template <class D> using args_of = typename D::Args;
template <class D> constexpr bool has_op = requires(SessionPtr s, args_of<D> a) { D::op(s, a); };

template <class T> struct api_value;
template <class T> struct api_value<ApiResult<T>> {
  using type = T;
};
template <class D> struct result_type {
  using type = typename api_value<
      typename decltype(D::op(std::declval<SessionPtr>(), std::declval<args_of<D>>()))::value_type>::type;
};
template <class D>
  requires requires { D::local(std::declval<ClientSession &>(), std::declval<args_of<D> &>()); }
struct result_type<D> {
  using type = typename api_value<decltype(D::local(std::declval<ClientSession &>(),
                                                    std::declval<args_of<D> &>()))>::type;
};
// R of the description's `op` or `local`.
template <class D> using result_of = typename result_type<D>::type;
template <class D> constexpr bool has_timeout = requires(args_of<D> a) { a.timeout; };
// `holder()`, or `holder(const Args &)` for a holder made from the
// arguments (an order's placeholder trade holds the given contract).
template <class D>
constexpr bool has_holder =
    requires { D::holder(); } || requires(const args_of<D> &a) { D::holder(a); };
template <class D> PyObject *make_holder(const args_of<D> &a) {
  if constexpr (requires { D::holder(a); }) {
    return D::holder(a);
  } else {
    return D::holder();
  }
}
template <class D> constexpr bool has_check = requires(args_of<D> &a) { D::check(a); };
template <class D>
constexpr bool has_resolve =
    requires(ClientSession &s, args_of<D> &a) { D::resolve(s, a); };
template <class D> constexpr bool is_attribute = requires { D::attribute; } && D::attribute;
template <class D> constexpr bool is_list_result = requires { typename D::record; };
template <class D> constexpr bool converts_without_cb() {
  if constexpr (requires { D::converts_without_cb; }) {
    return D::converts_without_cb;
  } else {
    return false;
  }
}
template <class D> bool answered_without_request(const args_of<D> &in) {
  if constexpr (requires { D::answered_without_request(in); }) {
    return D::answered_without_request(in);
  } else {
    return false;
  }
}

template <class D> constexpr const char *blocking_doc() {
  if constexpr (requires { D::blocking_doc; }) {
    return D::blocking_doc;
  } else {
    return D::doc;
  }
}
template <class D> constexpr const char *async_doc() {
  if constexpr (requires { D::async_doc; }) {
    return D::async_doc;
  } else {
    return D::doc;
  }
}
template <class D> constexpr async_access async_access_of() {
  if constexpr (requires { D::access; }) {
    return D::access;
  } else {
    return async_access::awaitable;
  }
}
// Velvona's `timeout=0` mode: its text signature takes `cb`.
template <class D> consteval bool has_callback_mode() {
  return find_in(blocking_doc<D>(), ", cb=") != std::string_view::npos;
}

// The context of the call's library failures.
template <class D> std::string_view context(const args_of<D> &in, bool blocking) {
  if constexpr (requires { D::context(in, blocking); }) {
    return D::context(in, blocking);
  } else {
    return D::name;
  }
}

// The description's own arguments; none when it has no `parse`.
template <class D> bool parse(const call_args &a, args_of<D> &out) {
  if constexpr (requires { D::parse(a, out); }) {
    return D::parse(a, out);
  } else {
    return true;
  }
}

// The text signature of the description for one class, parsed when the
// module is loaded (a malformed one stops the load, not a call).
template <class D, bool Blocking>
inline const signature signature_of(Blocking ? "Velvona" : "VelvonaAsync",
                                    Blocking ? blocking_doc<D>() : async_doc<D>());

// The `timeout` default of the blocking text signature, in milliseconds.
template <class D> std::uint32_t default_timeout() {
  static const std::uint32_t ms = [] {
    const std::string_view text = signature_of<D, true>.default_of("timeout");
    std::uint32_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  }();
  return ms;
}

// The `timeout` argument: absent or None is the default.
template <class D> bool read_timeout(const call_args &a, args_of<D> &out) {
  out.timeout = default_timeout<D>();
  return arg_or_default(a["timeout"], "timeout", out.timeout);
}

// The most parameters a text signature of a client method has.
inline constexpr std::size_t kMaxParams = 12;

// Fills `slots` (kMaxParams of them) from a fast call.
inline bool match(const signature &sig, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames, PyObject **slots) {
  if (sig.size() > kMaxParams) throw panic("too many parameters: " + sig.full_name());
  return sig.match(args, nargs, kwnames, slots);
}

// A body of class C: borrows the receiver, converts the arguments and runs
// the call.
using body_fn = PyObject *(*)(PyObject *self, const call_args &a);

// The body of a description on client class C: a shared borrow of the
// receiver, the description's arguments and the timeout, then the call in
// C's modes (C::run<D>).
template <class C, class D> PyObject *body(PyObject *self, const call_args &a) {
  self_ref<typename C::object> me;
  if (!me.shared(self, C::spec())) return nullptr;
  args_of<D> in{};
  if (!parse<D>(a, in)) return nullptr;
  if constexpr (has_timeout<D>) {
    if (!read_timeout<D>(a, in)) return nullptr;
  }
  return C::template run<D>(me->value, a, in);
}

// The body of a call that changes the session itself (login, logout):
// Impl is the class's own. Velvona holds its object exclusively for it;
// VelvonaAsync orders such calls with its client lock instead.
template <class C, class D, PyObject *(*Impl)(typename C::value &, args_of<D> &)>
PyObject *own_body(PyObject *self, const call_args &a) {
  self_ref<typename C::object> me;
  const bool held = C::blocking ? me.exclusive(self, C::spec()) : me.shared(self, C::spec());
  if (!held) return nullptr;
  args_of<D> in{};
  if (!parse<D>(a, in)) return nullptr;
  return Impl(me->value, in);
}

template <class C, class D, body_fn Body>
PyObject *method_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames) {
  const signature &sig = signature_of<D, C::blocking>;
  PyObject *slots[kMaxParams];
  if (!match(sig, args, nargs, kwnames, slots)) return nullptr;
  return Body(self, call_args(sig, slots));
}
template <class C, class D, body_fn Body> PyObject *noargs_entry(PyObject *self, PyObject *) {
  return Body(self, call_args());
}
template <class C, class D, body_fn Body> PyObject *getter_entry(PyObject *self, void *) {
  return Body(self, call_args());
}

}  // namespace calls

// Class C's row of description D (C::blocking tells which text signature).
template <class C, class D, calls::body_fn Body = &calls::body<C, D>> PyMethodDef row() {
  constexpr const char *doc = C::blocking ? calls::blocking_doc<D>() : calls::async_doc<D>();
  if constexpr (takes_no_arguments(doc)) {
    return {D::name, method<calls::noargs_entry<C, D, Body>>(), METH_NOARGS, doc};
  } else {
    return {D::name, method<calls::method_entry<C, D, Body>>(), METH_FASTCALL | METH_KEYWORDS,
            doc};
  }
}
template <class C, class D> PyGetSetDef attribute_row() {
  static_assert(calls::is_attribute<D>);
  return {D::name, entry<calls::getter_entry<C, D, &calls::body<C, D>>>, nullptr, nullptr,
          nullptr};
}

// The row of a call with the class's own body (calls::own_body).
template <class C, class D, PyObject *(*Impl)(typename C::value &, calls::args_of<D> &)>
PyMethodDef own_row() {
  return row<C, D, &calls::own_body<C, D, Impl>>();
}

// The method and attribute tables of class C for a list of descriptions,
// for the class's method_block of an area:
//   template <class C> inline method_block session_block{
//       .methods = method_table<C, Usage, ListAccounts>,
//       .getset = attribute_table<C, StockAccount>};
template <class C, class... Ds>
inline PyMethodDef method_table[sizeof...(Ds) + 1] = {row<C, Ds>()...,
                                                      {nullptr, nullptr, 0, nullptr}};
template <class C, class... Ds>
inline PyGetSetDef attribute_table[sizeof...(Ds) + 1] = {
    attribute_row<C, Ds>()..., {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace velvona::py
