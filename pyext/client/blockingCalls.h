#pragma once
// The calling modes of Velvona, as templates over a call's description
// (client/calls.h):
// - blocking: the session is copied, the interpreter lock released, and
//   the operation driven to completion on the calling thread, on behalf of
//   the client's own runtime (Runtime::run_here);
// - callback mode (`timeout=0`, when the text signature takes `cb`): one
//   worker thread runs the operation and hands the result to `cb`
//   (client/worker.h); the call returns the holder (or None) at once.
// Each call holds a shared borrow of the client for its whole run.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>
#include <utility>

#include "classes.h"
#include "client/calls.h"
#include "client/clientObjects.h"
#include "client/clientSpec.h"
#include "client/sessionCalls.h"
#include "client/worker.h"
#include "errors/clientTexts.h"
#include "glue/interrupt.h"
#include "glue/panic.h"
#include "velvona/log.h"

namespace velvona::py {

namespace blocking {

// The result as the blocking call returns it: the holder filled in place,
// or a new object.
template <class D, class R> PyObject *deliver(ref &holder, R &value) {
  if constexpr (calls::has_holder<D>) {
    if (!D::fill(holder.get(), value)) return nullptr;
    return holder.release();
  } else {
    return D::to_py(value);
  }
}

// What the worker of D hands to cb, from the reply (client/worker.h):
// - a holder: filled in place; a list holder record by record, each record
//   that cannot be made logged with D's `element` text and left out;
// - otherwise a new object, made only when cb will receive it (or when D
//   `converts_without_cb`); one that cannot be made is logged with D's
//   `element` text where it has one, else as a callback error. Without cb
//   a reply D says nobody would otherwise see goes to `unreceived`.
template <class D>
std::function<PyObject *(calls::result_of<D> &)> worker_delivery(const ref &holder, bool with_cb) {
  using R = calls::result_of<D>;
  if constexpr (calls::has_holder<D>) {
    return [h = std::make_shared<ref>(ref::borrow(holder.get()))](R &r) -> PyObject * {
      if constexpr (calls::is_list_result<D>) {
        static_assert(requires { D::element; }, "a list result names its element message");
        append_each(h->get(), r, D::item_to_py, D::target, D::element);
      } else if (!D::fill(h->get(), r)) {
        return nullptr;
      }
      return ref::borrow(h->get()).release();
    };
  } else {
    return [with_cb](R &r) -> PyObject * {
      if constexpr (requires { D::nothing_to_deliver(r); }) {
        if (D::nothing_to_deliver(r)) return nullptr;
      }
      if (!with_cb && !calls::converts_without_cb<D>()) {
        if constexpr (requires { D::unreceived(r); }) D::unreceived(r);
        return nullptr;
      }
      PyObject *obj = worker_conversion_fault() ? nullptr : D::to_py(r);
      if constexpr (requires { D::element; }) {
        if (!obj) VN_LOG_ERROR(D::target, "{}: {}", D::element, py_exception_debug_text());
      }
      return obj;
    };
  }
}

template <class D>
PyObject *start_worker(VelvonaValue &v, SessionPtr s, calls::args_of<D> in, ref holder,
                       PyObject *cb) {
  using R = calls::result_of<D>;
  // An immediate result made from the call's own arguments (an order's
  // echo) is made before they move into the worker.
  ref echo;
  if constexpr (requires { D::callback_result(in); }) {
    echo = ref(D::callback_result(in));
    if (!echo) return nullptr;
  }
  if constexpr (requires { D::no_callback_warning; }) {
    if (cb == Py_None) VN_LOG_WARN(D::target, "{}", D::no_callback_warning);
  }
  // The worker's request keeps the timeout of 0, which waits up to a day:
  // a reply later than the method's default still reaches the holder and
  // cb, and logout or dropping the client ends the wait at once.
  WorkerStart start{v.runtime, s, v.shutdown->subscribe(), ref::borrow(cb == Py_None ? nullptr : cb),
                    D::label, D::target};
  std::function<asio::awaitable<ApiResult<R>>()> op = [s, in] { return D::op(s, in); };
  std::function<PyObject *(R &)> fill = worker_delivery<D>(holder, cb != Py_None);
  // A description may mark its holder when the request fails (an order's
  // placeholder trade then reads Failed rather than pending).
  std::function<void()> failed;
  if constexpr (calls::has_holder<D> && requires(PyObject *h) { D::worker_failed(h); }) {
    failed = [h = std::make_shared<ref>(ref::borrow(holder.get()))] { D::worker_failed(h->get()); };
  }
  s.reset();
  if (!start_callback_worker<R>(v.shared, std::move(start), std::move(op),
                                std::move(fill), std::move(failed))) {
    return nullptr;
  }
  if constexpr (calls::has_holder<D>) {
    return holder.release();
  } else if constexpr (requires { D::callback_result(in); }) {
    return echo.release();
  } else if constexpr (requires { D::callback_result(); }) {
    return D::callback_result();
  } else {
    Py_RETURN_NONE;
  }
}

// Everything after the arguments: holder, session check, mode, result.
template <class D>
PyObject *run(VelvonaValue &v, calls::args_of<D> &in, bool callback_mode, PyObject *cb) {
  ref holder;
  if constexpr (calls::has_holder<D>) {
    holder = ref(calls::make_holder<D>(in));
    if (!holder) return nullptr;
  }
  SessionPtr s = v.session;
  if (!s) return raise(ClientText::NotAuthenticated);
  if constexpr (calls::has_check<D>) {
    if (auto f = D::check(in)) return f->raise();
  }
  if constexpr (calls::has_resolve<D>) {
    if (auto f = D::resolve(*s, in)) return f->raise();
  }
  const std::string_view context = calls::context<D>(in, true);
  if constexpr (calls::has_op<D>) {
    if constexpr (calls::has_callback_mode<D>()) {
      // A call answered without a request answers at once in every mode;
      // no worker is started and cb is never called.
      if (callback_mode && !calls::answered_without_request<D>(in)) {
        return start_worker<D>(v, std::move(s), std::move(in), std::move(holder), cb);
      }
    }
    // Ctrl-C while the reply is awaited abandons the request as a time-out
    // would, and the handler's exception (KeyboardInterrupt) propagates.
    interrupt_watch watch;
    auto r = run_request_on(*v.runtime, v.shared->send_order, D::op(std::move(s), std::move(in)));
    if (!r) {
      if (watch.restore()) return nullptr;
      return failure(r.error(), context).raise();
    }
    return deliver<D>(holder, r.value());
  } else {
    auto r = D::local(*s, in);
    s.reset();
    if (!r) return failure(r.error(), context).raise();
    return deliver<D>(holder, r.value());
  }
}

}  // namespace blocking

// Velvona as the class C of client/calls.h and client/clientSpec.h.
// Its own functions (create, teardown, login, logout) are defined in
// velvona.cpp as specialisations of these members.
using blocking_base = client_base<VelvonaValue, true>;
struct blocking_class : blocking_base {
  static constexpr char name[] = "Velvona";
  static constexpr char doc[] = "Velvona(simulation=None, proxy=None)\n--\n\n";
  static class_spec &spec() { return Velvona_spec; }

  // After the arguments: 0 itself as `timeout` (not the default) selects
  // callback mode.
  template <class D> static PyObject *run(VelvonaValue &v, const call_args &a, calls::args_of<D> &in) {
    bool callback_mode = false;
    if constexpr (calls::has_timeout<D>) {
      PyObject *t = a["timeout"];
      callback_mode = t && t != Py_None && in.timeout == 0;
    }
    PyObject *cb = a["cb"];
    return blocking::run<D>(v, in, callback_mode, cb ? cb : Py_None);
  }
};

}  // namespace velvona::py
