// VelvonaAsync: the asyncio client. It owns no runtime: its operations run
// on the process's shared runtime and complete asyncio futures. The login
// session sits behind the client lock; login builds a new library client
// each time.
#include <string>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "classes.h"
#include "client/awaitable.h"
#include "client/clientObjects.h"
#include "client/sessionOps.h"
#include "client/usageOut.h"
#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/values.h"
#include "velvona/log.h"

namespace velvona::py {

namespace {

constexpr char kLoginTarget[] = "_core::api::auth::login";

Converter fail_with(const ClientError &e, std::string_view context) {
  return [pe = library_error_to_pyerr(e, context)]() { return raise(pe); };
}
Converter fail_with(ExceptionKind kind, std::string text) {
  return [kind, text = std::move(text)]() { return raise(kind, text); };
}
Converter fail_runtime(std::string text) {
  return [text = std::move(text)]() -> PyObject * {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  };
}

// The stored session, read under a read permit that is given back at once.
asio::awaitable<SessionPtr> read_session(std::shared_ptr<ClientLock> lock) {
  ClientLock::Permit p = co_await lock->read(asio::use_awaitable);
  SessionPtr s = p.value();
  co_return s;
}

// --- construction and teardown

constexpr char kVelvonaAsyncDoc[] = "VelvonaAsync(simulation=None, proxy=None)\n--\n\n";
const signature VelvonaAsync_new_sig("VelvonaAsync", kVelvonaAsyncDoc);

PyObject *VelvonaAsync_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[2];
  if (!VelvonaAsync_new_sig.match(args, kwargs, a)) return nullptr;
  std::optional<bool> simulation;
  std::optional<std::string> proxy;
  if (!arg(a[0], "simulation", simulation) || !arg(a[1], "proxy", proxy)) return nullptr;
  VelvonaAsyncValue v;
  v.simulation = simulation.value_or(false);
  v.proxy = std::move(proxy);
  return alloc<VelvonaAsyncObject>(type, std::move(v));
}

void VelvonaAsync_dealloc_body(PyObject *self) {
  auto *o = reinterpret_cast<VelvonaAsyncObject *>(self);
  VelvonaAsyncValue &v = o->value;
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
  v.~VelvonaAsyncValue();
  PyTypeObject *tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}
void VelvonaAsync_dealloc(PyObject *self) {
  guard([&] { VelvonaAsync_dealloc_body(self); });
}

// --- login and CA

constexpr char kLoginDoc[] =
    "login($self, key, secret_key, subscribe_trade=True, receive_window=30000, "
    "fetch_contract=True, contract_download=False, contracts_timeout=30000)\n--\n\n";
const signature VelvonaAsync_login_sig("VelvonaAsync", kLoginDoc);

struct AsyncLogin {
  std::shared_ptr<ClientLock> lock;
  std::optional<std::string> proxy;
  bool simulation = false;
  std::string key, secret_key;
  bool subscribe_trade = true;
  std::uint32_t receive_window = 30000;
  bool fetch_contract = true;
  bool contract_download = false;
  std::uint32_t contracts_timeout = 30000;
};

asio::awaitable<Converter> async_login(AsyncLogin la) {
  if (!core_client_built()) co_return fail_runtime(kNotBuiltText);
  auto made = co_await create_api_client(la.simulation, la.proxy);
  if (!made) co_return fail_with(made.error(), "login");
  auto r = co_await login_session(std::move(made.value()), std::move(la.key),
                                  std::move(la.secret_key), la.subscribe_trade,
                                  la.receive_window);
  if (!r) co_return fail_with(r.error(), "login");
  SessionPtr session = std::move(r.value());
  std::vector<Account> accounts = session->accounts();
  if (la.fetch_contract) {
    VN_LOG_WARN(kLoginTarget, "Failed to fetch contracts after login: {}", kContractsNotAvailable);
  }
  SessionPtr old;
  {
    // Held for the exchange only.
    ClientLock::Permit p = co_await la.lock->write(asio::use_awaitable);
    old = std::exchange(p.value(), std::move(session));
  }
  old.reset();
  co_return [accounts = std::move(accounts)]() { return accounts_into_pylist(accounts); };
}

PyObject *VelvonaAsync_login(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
  PyObject *a[7];
  if (!VelvonaAsync_login_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  AsyncLogin la;
  if (!arg(a[0], "key", la.key) || !arg(a[1], "secret_key", la.secret_key) ||
      !arg_or_default(a[2], "subscribe_trade", la.subscribe_trade) ||
      !arg_or_default(a[3], "receive_window", la.receive_window) ||
      !arg_or_default(a[4], "fetch_contract", la.fetch_contract) ||
      !arg_or_default(a[5], "contract_download", la.contract_download) ||
      !arg_or_default(a[6], "contracts_timeout", la.contracts_timeout)) {
    return nullptr;
  }
  la.lock = me->value.lock;
  la.proxy = me->value.proxy;
  la.simulation = me->value.simulation;
  return make_awaitable(async_login(std::move(la)));
}

constexpr char kActivateCaDoc[] = "activate_ca($self, ca_path, ca_passwd, person_id=None)\n--\n\n";
const signature VelvonaAsync_activate_ca_sig("VelvonaAsync", kActivateCaDoc);

asio::awaitable<Converter> async_activate_ca(std::shared_ptr<ClientLock> lock, std::string path,
                                             std::string passwd) {
  SessionPtr s = co_await read_session(std::move(lock));
  if (!s) co_return fail_with(ExceptionKind::AuthError, "Not authenticated");
  auto r = s->activate_ca(path, passwd);
  s.reset();
  if (!r) co_return fail_with(r.error(), "activate_ca");
  co_return []() -> PyObject * { Py_RETURN_TRUE; };
}

PyObject *VelvonaAsync_activate_ca(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  PyObject *a[3];
  if (!VelvonaAsync_activate_ca_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  std::string path, passwd;
  std::optional<std::string> person_id;
  if (!arg(a[0], "ca_path", path) || !arg(a[1], "ca_passwd", passwd) ||
      !arg(a[2], "person_id", person_id)) {
    return nullptr;
  }
  return make_awaitable(async_activate_ca(me->value.lock, std::move(path), std::move(passwd)));
}

constexpr char kGetCaExpiretimeDoc[] = "get_ca_expiretime($self, person_id)\n--\n\n";
const signature VelvonaAsync_get_ca_expiretime_sig("VelvonaAsync", kGetCaExpiretimeDoc);

PyObject *VelvonaAsync_get_ca_expiretime(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  PyObject *a[1];
  if (!VelvonaAsync_get_ca_expiretime_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  std::string person_id;
  if (!arg(a[0], "person_id", person_id)) return nullptr;
  SessionPtr s;
  {
    // Waits out a login or logout; without the interpreter lock, because
    // the runtime workers that finish them may need it.
    std::shared_ptr<ClientLock> lock = me->value.lock;
    gil_released nogil;
    ClientLock::Permit p = lock->read_blocking();
    s = p.value();
  }
  if (!s) return raise_not_authenticated();
  auto r = s->get_ca_expire_time(person_id);
  if (!r) return raise(library_error_to_pyerr(r.error(), "get_ca_expiretime"));
  return utc_datetime_into_py(r.value());
}

// --- logout

constexpr char kLogoutDoc[] = "logout($self)\n--\n\n";

asio::awaitable<Converter> async_logout(std::shared_ptr<ClientLock> lock,
                                        std::shared_ptr<ClientShared> shared) {
  SessionPtr s;
  {
    ClientLock::Permit p = co_await lock->write(asio::use_awaitable);
    if (!p.value()) co_return fail_with(ExceptionKind::AuthError, "Not authenticated");
    s = std::move(p.value());
    if (s.use_count() > 1) {
      p.value() = std::move(s);
      co_return fail_runtime(
          "Cannot logout: concurrent API call(s) still in progress, please retry");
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
  auto r = co_await logout_op(s);
  shared->handler_stop = false;
  shared->clear_started_flags();
  s.reset();
  if (!r) co_return fail_with(r.error(), "logout");
  co_return []() -> PyObject * { Py_RETURN_NONE; };
}

PyObject *VelvonaAsync_logout(PyObject *self, PyObject *) {
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  return make_awaitable(async_logout(me->value.lock, me->value.shared));
}

// --- usage, accounts, trade subscription

asio::awaitable<Converter> async_usage(std::shared_ptr<ClientLock> lock) {
  SessionPtr s = co_await read_session(std::move(lock));
  if (!s) co_return fail_with(ExceptionKind::AuthError, "Not authenticated");
  auto r = co_await s->usage();
  s.reset();
  if (!r) co_return fail_with(r.error(), "usage");
  co_return [u = r.value()]() { return usage_out_into_py(u); };
}

PyObject *VelvonaAsync_usage(PyObject *self, PyObject *) {
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  return make_awaitable(async_usage(me->value.lock));
}

asio::awaitable<Converter> async_list_accounts(std::shared_ptr<ClientLock> lock) {
  SessionPtr s = co_await read_session(std::move(lock));
  if (!s) co_return fail_with(ExceptionKind::AuthError, "Not authenticated");
  std::vector<Account> accounts = s->accounts();
  s.reset();
  co_return [accounts = std::move(accounts)]() { return accounts_into_pylist(accounts); };
}

PyObject *VelvonaAsync_list_accounts(PyObject *self, PyObject *) {
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  return make_awaitable(async_list_accounts(me->value.lock));
}

constexpr char kSubscribeTradeDoc[] = "subscribe_trade($self, account, timeout=5000)\n--\n\n";
constexpr char kUnsubscribeTradeDoc[] = "unsubscribe_trade($self, account, timeout=5000)\n--\n\n";
const signature VelvonaAsync_subscribe_trade_sig("VelvonaAsync", kSubscribeTradeDoc);
const signature VelvonaAsync_unsubscribe_trade_sig("VelvonaAsync", kUnsubscribeTradeDoc);

asio::awaitable<Converter> async_trade_subscription(std::shared_ptr<ClientLock> lock, bool on,
                                                    Account account, std::uint32_t timeout) {
  SessionPtr s = co_await read_session(std::move(lock));
  if (!s) co_return fail_with(ExceptionKind::AuthError, "Not authenticated");
  auto r = co_await subscribe_trade_op(std::move(s), on, std::move(account), timeout);
  if (!r) co_return fail_with(r.error(), on ? "subscribe_trade" : "unsubscribe_trade");
  co_return [flag = r.value().subscribe_trade]() { return to_py(flag); };
}

PyObject *VelvonaAsync_trade_subscription(bool on, const signature &sig, PyObject *self,
                                          PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  PyObject *a[2];
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  Account account;
  if (!account_from_py(a[0], account)) return reword_argument_error("account"), nullptr;
  std::uint32_t timeout = 5000;
  if (!arg_or_default(a[1], "timeout", timeout)) return nullptr;
  return make_awaitable(
      async_trade_subscription(me->value.lock, on, std::move(account), timeout));
}

PyObject *VelvonaAsync_subscribe_trade(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
  return VelvonaAsync_trade_subscription(true, VelvonaAsync_subscribe_trade_sig, self, args, nargs,
                                         kwnames);
}
PyObject *VelvonaAsync_unsubscribe_trade(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  return VelvonaAsync_trade_subscription(false, VelvonaAsync_unsubscribe_trade_sig, self, args,
                                         nargs, kwnames);
}

// The immediate members: a read permit now or "Client is busy".
PyObject *optional_account_into_py(const std::optional<Account> &a) {
  if (!a) Py_RETURN_NONE;
  return account_into_py(*a);
}

template <bool Stock> PyObject *VelvonaAsync_default_account(PyObject *self, void *) {
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  ClientLock::Permit p = me->value.lock->try_read();
  if (!p) return raise_client_busy();
  SessionPtr s = p.value();
  p.release();
  if (!s) return raise_not_authenticated();
  return optional_account_into_py(Stock ? s->stock_account() : s->futopt_account());
}

constexpr char kSetDefaultAccountDoc[] = "set_default_account($self, account)\n--\n\n";
const signature VelvonaAsync_set_default_account_sig("VelvonaAsync", kSetDefaultAccountDoc);

PyObject *VelvonaAsync_set_default_account(PyObject *self, PyObject *const *args,
                                           Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[1];
  if (!VelvonaAsync_set_default_account_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(self, VelvonaAsync_spec)) return nullptr;
  Account account;
  if (!account_from_py(a[0], account)) return reword_argument_error("account"), nullptr;
  ClientLock::Permit p = me->value.lock->try_read();
  if (!p) return raise_client_busy();
  SessionPtr s = p.value();
  p.release();
  if (!s) return raise_not_authenticated();
  s->store_default_account(account);
  Py_RETURN_NONE;
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef VelvonaAsync_session_methods[] = {
    {"login", method<VelvonaAsync_login>(), kFast, kLoginDoc},
    {"logout", method<VelvonaAsync_logout>(), METH_NOARGS, kLogoutDoc},
    {"usage", method<VelvonaAsync_usage>(), METH_NOARGS, "usage($self)\n--\n\n"},
    {"list_accounts", method<VelvonaAsync_list_accounts>(), METH_NOARGS,
     "list_accounts($self)\n--\n\n"},
    {"set_default_account", method<VelvonaAsync_set_default_account>(), kFast,
     kSetDefaultAccountDoc},
    {"subscribe_trade", method<VelvonaAsync_subscribe_trade>(), kFast, kSubscribeTradeDoc},
    {"unsubscribe_trade", method<VelvonaAsync_unsubscribe_trade>(), kFast, kUnsubscribeTradeDoc},
    {"activate_ca", method<VelvonaAsync_activate_ca>(), kFast, kActivateCaDoc},
    {"get_ca_expiretime", method<VelvonaAsync_get_ca_expiretime>(), kFast, kGetCaExpiretimeDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef VelvonaAsync_getset[] = {
    {"stock_account", entry<VelvonaAsync_default_account<true>>, nullptr, nullptr, nullptr},
    {"futopt_account", entry<VelvonaAsync_default_account<false>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot VelvonaAsync_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<VelvonaAsync_new>)},
    {0, nullptr},
};

// The other areas' blocks of VelvonaAsync go here (declared in classes.h).
const method_block *const VelvonaAsync_blocks[] = {nullptr};

}  // namespace

class_spec VelvonaAsync_spec = {
    .name = "VelvonaAsync",
    .doc = kVelvonaAsyncDoc,
    .basicsize = sizeof(VelvonaAsyncObject),
    .dealloc = VelvonaAsync_dealloc,
    .own = {.methods = VelvonaAsync_session_methods,
            .getset = VelvonaAsync_getset,
            .slots = VelvonaAsync_slots},
    .blocks = std::span<const method_block *const>(VelvonaAsync_blocks, 0),
};

}  // namespace velvona::py
