// Velvona: the blocking client. It owns a runtime of its own on which every
// call is driven to completion with the interpreter lock released; the
// constructor builds the library client, login turns it into the session.
// Its calls are the descriptions of the areas (client/sessionCalls.h and
// the others) in the modes of client/blockingCalls.h.
#include <string>

#include "classes.h"
#include "client/blockingCalls.h"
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
#include "errors/exceptions.h"
#include "glue/args.h"

namespace velvona::py {

// --- construction and teardown

template <>
PyObject *blocking_base::create(PyTypeObject *type, ClientOptions &o) {
  VelvonaValue v;
  try {
    v.runtime = std::make_shared<Runtime>(0);
  } catch (const std::exception &e) {
    return raise(ClientText::RuntimeNotCreated, e.what());
  }
  auto made = run_blocking_on(*v.runtime, create_api_client(o.simulation.value_or(false), o.proxy));
  if (!made) {
    VelvonaValue dropped = std::move(v);
    {
      gil_released nogil;
      dropped.runtime.reset();
    }
    return failure(made.error(), "Velvona").raise();
  }
  v.client = std::move(made.value());
  v.client_present = true;
  return alloc<VelvonaObject>(type, std::move(v));
}

// Stops and joins every background thread, then drops the library client,
// the session and the runtime without the interpreter lock (their teardown
// waits for threads); the callback slots go with the value afterwards. The
// runtime goes last: the client's teardown still wakes tasks on its
// executor.
template <>
void blocking_base::teardown(VelvonaValue &v) {
  v.shared->handler_stop = true;
  if (v.shutdown->listener_count() > 0) v.shutdown->publish(true);
  {
    gil_released nogil;
    v.shared->threads.join_all();
    v.client.reset();
    v.session.reset();
    v.runtime.reset();
  }
}

// --- login and logout: they take the client to themselves

template <>
PyObject *blocking_base::login(VelvonaValue &v, Login::Args &la) {
  if (!v.client_present) return raise(ClientText::ClientNotInitialized);
  v.client_present = false;
  std::shared_ptr<ApiClient> client = std::move(v.client);
  auto r = run_blocking_on(*v.runtime,
                           login_session(std::move(client), std::move(la.key),
                                         std::move(la.secret_key), la.subscribe_trade,
                                         la.receive_window));
  if (!r) return failure(r.error(), Login::name).raise();
  SessionPtr session = std::move(r.value());
  std::vector<Account> accounts = session->accounts();
  run_blocking_on(*v.runtime, Login::load_contracts(session, la));
  SessionPtr old = std::exchange(v.session, std::move(session));
  {
    gil_released nogil;
    old.reset();
  }
  return accounts_into_pylist(accounts);
}

// Callback-mode workers still waiting for their reply are ended first,
// silently, and joined; one already handing its result to cb finishes
// first (the interpreter lock is released while they are joined). Only a
// session held past that is refused. A cb that logs out from its own
// worker thread does not wait for that thread, which is detached instead.
template <>
PyObject *blocking_base::logout(VelvonaValue &v, Logout::Args &) {
  if (!v.session) return raise(ClientText::NotAuthenticated);
  if (v.shutdown->listener_count() > 0) {
    v.shutdown->publish(true);
    gil_released nogil;
    v.shared->threads.join_workers();
  }
  SessionPtr s = std::move(v.session);
  if (s.use_count() > 1) {
    v.session = std::move(s);
    return raise(ClientText::LogoutHeldByCallbacks);
  }
  v.shared->handler_stop = true;
  {
    gil_released nogil;
    v.shared->threads.join_all();
  }
  v.shared->clear_slots();
  auto r = run_blocking_on(*v.runtime, Logout::op(s));
  v.shared->handler_stop = false;
  if (v.shutdown->listener_count() > 0) v.shutdown->publish(false);
  v.shared->clear_started_flags();
  {
    // Releasing the client disconnects its messaging session.
    gil_released nogil;
    s.reset();
  }
  if (!r) return failure(r.error(), Logout::name).raise();
  Py_RETURN_NONE;
}

namespace {

// One block per area (declared in the area's calls header).
const method_block *const Velvona_blocks[] = {&session_block<blocking_class>,
                                             &watchlist_block<blocking_class>,
                                             &stream_block<blocking_class>,
                                             &callback_block<blocking_class>,
                                             &market_block<blocking_class>,
                                             &portfolio_block<blocking_class>,
                                             &order_block<blocking_class>,
                                             &reserve_block<blocking_class>,
                                             &contracts_block<blocking_class>};

}  // namespace

class_spec Velvona_spec = client_spec<blocking_class>(Velvona_blocks);

}  // namespace velvona::py
