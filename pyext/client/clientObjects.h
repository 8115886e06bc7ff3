#pragma once
// The object layouts of Velvona and VelvonaAsync, for the method blocks of
// the other areas (market data, orders, portfolio, streams), and the few
// helpers their bodies share with the session methods here.
//
//   self_ref<VelvonaObject> me;
//   if (!me.shared(self, Velvona_spec)) return nullptr;
//   SessionPtr s = me->value.session;   // copy: the call's own reference
//   if (!s) return raise_not_authenticated();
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
#include "velvona/runtime.h"

namespace velvona::py {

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

// AuthError "Not authenticated"; returns null.
PyObject *raise_not_authenticated();
// RuntimeError "Client is busy"; returns null.
PyObject *raise_client_busy();

// Runs `op` to completion on `rt` with the interpreter lock released.
template <class T> T run_blocking_on(Runtime &rt, asio::awaitable<T> op) {
  gil_released nogil;
  return rt.block_on(std::move(op));
}

}  // namespace velvona::py
