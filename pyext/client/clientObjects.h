#pragma once
// The object layouts of Velvona and VelvonaAsync. The calls of the areas
// (market data, orders, portfolio, streams) reach them only through the
// templates of client/blockingCalls.h and client/asyncCalls.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "client/clientLock.h"
#include "client/clientState.h"
#include "client/session.h"
#include "client/shutdownSignal.h"
#include "glue/gil.h"
#include "glue/pyclass.h"
#include "velvona/core/runtime.h"

namespace velvona::py {

// The constructor's arguments of both classes, `(simulation=None, proxy=None)`.
struct ClientOptions {
  std::optional<bool> simulation;
  std::optional<std::string> proxy;
};

struct VelvonaValue {
  // Declared first, so it goes last: every other member may still need it.
  std::shared_ptr<Runtime> runtime;
  // The library client the constructor built, until login takes it.
  // `client_present` tells the slot is filled (also when the module is
  // built without the core client, where `client` stays empty).
  std::shared_ptr<ApiClient> client;
  bool client_present = false;
  SessionPtr session;
  std::shared_ptr<ClientShared> shared = std::make_shared<ClientShared>();
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>();
};
using VelvonaObject = cell_object<VelvonaValue>;

struct VelvonaAsyncValue {
  std::optional<std::string> proxy;
  bool simulation = false;
  std::shared_ptr<ClientLock> lock = std::make_shared<ClientLock>();
  std::shared_ptr<ClientShared> shared = std::make_shared<ClientShared>();
};
using VelvonaAsyncObject = cell_object<VelvonaAsyncValue>;

// Runs `op` to completion with the interpreter lock released, on the
// calling thread (Runtime::run_here), as a method's request runs: client
// creation, login, logout and the contract fetch wait for their replies
// themselves, with no worker between.
template <class T> T run_blocking_on(Runtime &rt, asio::awaitable<T> op) {
  gil_released nogil;
  return rt.run_here(std::move(op));
}

// The same for a request of a method: the calling thread drives it and
// waits for its reply itself (Runtime::run_here), with no worker between,
// once the callback-mode requests made before it are on their way.
template <class T> T run_request_on(Runtime &rt, SendOrder &order, asio::awaitable<T> op) {
  gil_released nogil;
  order.wait_for_queued();
  return rt.run_here(std::move(op), Runtime::Here::Request);
}

}  // namespace velvona::py
