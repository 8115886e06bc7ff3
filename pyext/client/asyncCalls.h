#pragma once
// The calling modes of VelvonaAsync, as templates over a call's
// description (client/calls.h):
// - awaitable (the default): the call returns an asyncio future at once;
//   the operation runs on the shared runtime, reads the session under a
//   read permit it gives back before any request, and completes the future
//   through the loop's call_soon_threadsafe (client/awaitable.h).
//   Cancelling the future cancels the operation.
// - immediate: a read permit now or "Client is busy", then the answer.
// - waiting_read: an ordinary method that waits, without the interpreter
//   lock, for a read permit (a login or logout in progress), then answers.
// Argument errors are raised by the call itself in every mode.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "classes.h"
#include "client/awaitable.h"
#include "client/calls.h"
#include "client/clientLock.h"
#include "client/clientObjects.h"
#include "client/clientSpec.h"
#include "client/sessionCalls.h"
#include "errors/clientTexts.h"

namespace velvona::py {

// A Converter that raises `f` where the future is completed.
inline Converter fail(failure f) {
  return [f = std::move(f)]() { return f.raise(); };
}

// The stored session, read under a read permit that is given back at once.
// A permit free now is taken in place: waiting for it would post its grant
// to the executor and resume this frame from there, one queue round more
// per call for the common case of no login or logout in progress.
inline asio::awaitable<SessionPtr> read_session(std::shared_ptr<ClientLock> lock) {
  if (ClientLock::Permit now = lock->try_read()) co_return now.value();
  ClientLock::Permit p = co_await lock->read(asio::use_awaitable);
  SessionPtr s = p.value();
  co_return s;
}

namespace async {

template <class D>
Converter converter(ApiResult<calls::result_of<D>> &r, std::string_view context) {
  if (!r) return fail(failure(r.error(), context));
  return [v = std::move(r.value())]() mutable { return D::to_py(v); };
}

template <class D> asio::awaitable<Converter> operation(std::shared_ptr<ClientLock> lock,
                                                        calls::args_of<D> in) {
  SessionPtr s = co_await read_session(std::move(lock));
  if (!s) co_return fail(ClientText::NotAuthenticated);
  if constexpr (calls::has_check<D>) {
    if (auto f = D::check(in)) co_return fail(std::move(*f));
  }
  if constexpr (calls::has_resolve<D>) {
    if (auto f = D::resolve(*s, in)) co_return fail(std::move(*f));
  }
  const std::string_view context = calls::context<D>(in, false);
  if constexpr (calls::has_op<D>) {
    auto r = co_await D::op(std::move(s), std::move(in));
    co_return converter<D>(r, context);
  } else {
    auto r = D::local(*s, in);
    s.reset();
    co_return converter<D>(r, context);
  }
}

// A call a client in simulation mode answers without a session or a
// request (`D::simulated(Args &) -> R`).
template <class D> asio::awaitable<Converter> simulated(calls::args_of<D> in) {
  ApiResult<calls::result_of<D>> r(D::simulated(in));
  co_return converter<D>(r, calls::context<D>(in, false));
}

// The session for a call that answers before returning, or null with the
// error set.
template <class D> SessionPtr session_now(const std::shared_ptr<ClientLock> &lock) {
  SessionPtr s;
  if constexpr (calls::async_access_of<D>() == async_access::immediate) {
    ClientLock::Permit p = lock->try_read();
    if (!p) return raise(ClientText::ClientBusy), nullptr;
    s = p.value();
  } else {
    // Without the interpreter lock: the runtime workers that finish a
    // login or logout may need it.
    gil_released nogil;
    ClientLock::Permit p = lock->read_blocking();
    s = p.value();
  }
  if (!s) raise(ClientText::NotAuthenticated);
  return s;
}

}  // namespace async

// VelvonaAsync as the class C of client/calls.h and client/clientSpec.h.
// Its own functions (create, teardown, login, logout) are defined in
// velvonaAsync.cpp as specialisations of these members.
using async_base = client_base<VelvonaAsyncValue, false>;
struct async_class : async_base {
  static constexpr char name[] = "VelvonaAsync";
  static constexpr char doc[] = "VelvonaAsync(simulation=None, proxy=None)\n--\n\n";
  static class_spec &spec() { return VelvonaAsync_spec; }

  template <class D>
  static PyObject *run(VelvonaAsyncValue &v, const call_args &, calls::args_of<D> &in) {
    if constexpr (calls::async_access_of<D>() == async_access::awaitable) {
      if constexpr (requires { D::simulated(in); }) {
        if (v.simulation) return make_awaitable(async::simulated<D>(std::move(in)));
      }
      return make_awaitable(async::operation<D>(v.lock, std::move(in)));
    } else {
      static_assert(!calls::has_op<D>, "a request is always awaitable");
      SessionPtr s = async::session_now<D>(v.lock);
      if (!s) return nullptr;
      auto r = D::local(*s, in);
      s.reset();
      if (!r) return failure(r.error(), calls::context<D>(in, false)).raise();
      return D::to_py(r.value());
    }
  }
};

}  // namespace velvona::py
