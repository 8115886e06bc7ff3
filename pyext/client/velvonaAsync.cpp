// VelvonaAsync: the asyncio client. It owns no runtime: its operations run
// on the process's shared runtime and complete asyncio futures. The login
// session sits behind the client lock; login builds a new library client
// each time. Its calls are the descriptions of the areas
// (client/sessionCalls.h and the others) in the modes of
// client/asyncCalls.h.
#include <string>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "classes.h"
#include "client/asyncCalls.h"
#include "client/clientObjects.h"
#include "client/clientSpec.h"
#include "client/contractCalls.h"
#include "client/marketCalls.h"
#include "client/sessionCalls.h"
#include "client/watchlistCalls.h"
#include "client/streamCalls.h"
#include "orders/orderCalls.h"
#include "callbacks/callbackCalls.h"
#include "portfolio/portfolioCalls.h"
#include "reserve/reserveCalls.h"
#include "errors/clientTexts.h"
#include "glue/args.h"

namespace velvona::py {

// --- construction and teardown

template <>
PyObject *async_base::create(PyTypeObject *type, ClientOptions &o) {
  VelvonaAsyncValue v;
  v.simulation = o.simulation.value_or(false);
  v.proxy = std::move(o.proxy);
  return alloc<VelvonaAsyncObject>(type, std::move(v));
}

template <>
void async_base::teardown(VelvonaAsyncValue &v) {
  v.shared->handler_stop = true;
  // The lock is only given up to wait for threads: a drop may run inside a
  // garbage collection on any thread, and other threads then must not run
  // Python code in the middle of it unless they have to.
  if (v.shared->threads.size() > 0) {
    gil_released nogil;
    v.shared->threads.join_all();
  }
  // A task still running may hold the session; it goes with the last one.
  // The last one may end a messaging session, which waits: not here.
  asio::post(shared_blocking_executor(), [lock = std::move(v.lock)]() mutable { lock.reset(); });
}

namespace {

// --- login and logout: they write the session under the client lock

struct AsyncLogin {
  std::shared_ptr<ClientLock> lock;
  std::optional<std::string> proxy;
  bool simulation = false;
  Login::Args args;
};

asio::awaitable<Converter> async_login(AsyncLogin in) {
  Login::Args &la = in.args;
  auto made = co_await create_api_client(in.simulation, in.proxy);
  if (!made) co_return fail(failure(made.error(), Login::name));
  auto r = co_await login_session(std::move(made.value()), std::move(la.key),
                                  std::move(la.secret_key), la.subscribe_trade,
                                  la.receive_window);
  if (!r) co_return fail(failure(r.error(), Login::name));
  SessionPtr session = std::move(r.value());
  std::vector<Account> accounts = session->accounts();
  co_await Login::load_contracts(session, la);
  SessionPtr old;
  {
    // Held for the exchange only.
    ClientLock::Permit p = co_await in.lock->write(asio::use_awaitable);
    old = std::exchange(p.value(), std::move(session));
  }
  old.reset();
  co_return [accounts = std::move(accounts)]() { return accounts_into_pylist(accounts); };
}

asio::awaitable<Converter> async_logout(std::shared_ptr<ClientLock> lock,
                                        std::shared_ptr<ClientShared> shared) {
  SessionPtr s;
  {
    ClientLock::Permit p = co_await lock->write(asio::use_awaitable);
    if (!p.value()) co_return fail(ClientText::NotAuthenticated);
    s = std::move(p.value());
    if (s.use_count() > 1) {
      p.value() = std::move(s);
      co_return fail(ClientText::LogoutHeldByCalls);
    }
  }
  shared->handler_stop = true;
  try {
    // A raw pointer on purpose: this frame keeps `shared` alive, and a
    // function handed to run_blocking must own nothing (g++ 12 may destroy
    // its captures twice).
    ClientShared *raw = shared.get();
    co_await run_blocking([raw] {
      raw->threads.join_all();
      return 0;
    });
  } catch (const std::exception &) {
    // A failed join leaves the threads to end on their own.
  }
  shared->clear_slots();
  auto r = co_await Logout::op(s);
  shared->handler_stop = false;
  shared->clear_started_flags();
  s.reset();
  if (!r) co_return fail(failure(r.error(), Logout::name));
  co_return []() -> PyObject * { Py_RETURN_NONE; };
}

}  // namespace

template <>
PyObject *async_base::login(VelvonaAsyncValue &v, Login::Args &la) {
  return make_awaitable(async_login(AsyncLogin{v.lock, v.proxy, v.simulation, std::move(la)}));
}

template <>
PyObject *async_base::logout(VelvonaAsyncValue &v, Logout::Args &) {
  return make_awaitable(async_logout(v.lock, v.shared));
}

namespace {

// One block per area (declared in the area's calls header).
const method_block *const VelvonaAsync_blocks[] = {&session_block<async_class>,
                                                   &watchlist_block<async_class>,
                                                   &stream_block<async_class>,
                                             &callback_block<async_class>,
                                                   &market_block<async_class>,
                                             &portfolio_block<async_class>,
                                             &order_block<async_class>,
                                             &reserve_block<async_class>,
                                             &contracts_block<async_class>};

}  // namespace

class_spec VelvonaAsync_spec = client_spec<async_class>(VelvonaAsync_blocks);

}  // namespace velvona::py
