// Velvona: the blocking client. It owns a runtime of its own on which every
// call is driven to completion with the interpreter lock released; the
// constructor builds the library client, login turns it into the session.
#include <string>

#include "classes.h"
#include "client/clientObjects.h"
#include "client/sessionOps.h"
#include "client/usageOut.h"
#include "client/worker.h"
#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/values.h"
#include "velvona/log.h"

namespace velvona::py {

PyObject *raise_not_authenticated() { return raise(ExceptionKind::AuthError, "Not authenticated"); }

PyObject *raise_client_busy() {
  PyErr_SetString(PyExc_RuntimeError, "Client is busy");
  return nullptr;
}

PyObject *utc_datetime_into_py(const pkisign::UtcDateTime &t) {
  ref mod(import_module("datetime"));
  if (!mod) return nullptr;
  return PyObject_CallMethod(mod.get(), "datetime", "iIIIII", t.year, t.month, t.day, t.hour,
                             t.minute, t.second);
}

namespace {

constexpr char kLoginTarget[] = "_core::api::auth::login";

// --- construction and teardown

constexpr char kVelvonaDoc[] = "Velvona(simulation=None, proxy=None)\n--\n\n";
const signature Velvona_new_sig("Velvona", kVelvonaDoc);

PyObject *Velvona_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[2];
  if (!Velvona_new_sig.match(args, kwargs, a)) return nullptr;
  std::optional<bool> simulation;
  std::optional<std::string> proxy;
  if (!arg(a[0], "simulation", simulation) || !arg(a[1], "proxy", proxy)) return nullptr;

  VelvonaValue v;
  try {
    v.runtime = std::make_shared<Runtime>(0);
  } catch (const std::exception &e) {
    PyErr_Format(PyExc_RuntimeError, "Failed to create runtime: %s", e.what());
    return nullptr;
  }
  auto made = run_blocking_on(*v.runtime, create_api_client(simulation.value_or(false), proxy));
  if (!made) {
    VelvonaValue dropped = std::move(v);
    {
      gil_released nogil;
      dropped.runtime.reset();
    }
    return raise(library_error_to_pyerr(made.error(), "Velvona"));
  }
  v.client = std::move(made.value());
  v.client_present = true;
  return alloc<VelvonaObject>(type, std::move(v));
}

// Stops and joins every background thread, then drops the library client,
// the session and the runtime without the interpreter lock (their teardown
// waits for threads), and the callback slots with it. The runtime goes
// last: the client's teardown still wakes tasks on its executor.
void Velvona_dealloc_body(PyObject *self) {
  auto *o = reinterpret_cast<VelvonaObject *>(self);
  VelvonaValue &v = o->value;
  v.shared->handler_stop = true;
  if (v.shutdown->listener_count() > 0) v.shutdown->publish(true);
  {
    gil_released nogil;
    v.shared->threads.join_all();
    v.client.reset();
    v.session.reset();
    v.runtime.reset();
  }
  v.~VelvonaValue();
  PyTypeObject *tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}
void Velvona_dealloc(PyObject *self) {
  guard([&] { Velvona_dealloc_body(self); });
}

// --- login and CA

constexpr char kLoginDoc[] =
    "login($self, key, secret_key, subscribe_trade=True, receive_window=30000, "
    "fetch_contract=True, contract_download=False, contracts_timeout=30000)\n--\n\n";
const signature Velvona_login_sig("Velvona", kLoginDoc);

struct LoginArgs {
  std::string key, secret_key;
  bool subscribe_trade = true;
  std::uint32_t receive_window = 30000;
  bool fetch_contract = true;
  bool contract_download = false;
  std::uint32_t contracts_timeout = 30000;
};

PyObject *Velvona_login_impl(VelvonaValue &v, LoginArgs &la) {
  if (!v.client_present) {
    PyErr_SetString(PyExc_RuntimeError, "Client not initialized");
    return nullptr;
  }
  v.client_present = false;
  std::shared_ptr<ApiClient> client = std::move(v.client);
  if (!core_client_built()) {
    PyErr_SetString(PyExc_RuntimeError, kNotBuiltText);
    return nullptr;
  }
  auto r = run_blocking_on(*v.runtime,
                           login_session(std::move(client), std::move(la.key),
                                         std::move(la.secret_key), la.subscribe_trade,
                                         la.receive_window));
  if (!r) return raise(library_error_to_pyerr(r.error(), "login"));
  SessionPtr session = std::move(r.value());
  std::vector<Account> accounts = session->accounts();
  if (la.fetch_contract) {
    VN_LOG_WARN(kLoginTarget, "Failed to fetch contracts after login: {}", kContractsNotAvailable);
  }
  SessionPtr old = std::exchange(v.session, std::move(session));
  {
    gil_released nogil;
    old.reset();
  }
  return accounts_into_pylist(accounts);
}

PyObject *Velvona_login(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  PyObject *a[7];
  if (!Velvona_login_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.exclusive(self, Velvona_spec)) return nullptr;
  LoginArgs la;
  if (!arg(a[0], "key", la.key) || !arg(a[1], "secret_key", la.secret_key) ||
      !arg_or_default(a[2], "subscribe_trade", la.subscribe_trade) ||
      !arg_or_default(a[3], "receive_window", la.receive_window) ||
      !arg_or_default(a[4], "fetch_contract", la.fetch_contract) ||
      !arg_or_default(a[5], "contract_download", la.contract_download) ||
      !arg_or_default(a[6], "contracts_timeout", la.contracts_timeout)) {
    return nullptr;
  }
  return Velvona_login_impl(me->value, la);
}

constexpr char kActivateCaDoc[] = "activate_ca($self, ca_path, ca_passwd, person_id=None)\n--\n\n";
const signature Velvona_activate_ca_sig("Velvona", kActivateCaDoc);

PyObject *Velvona_activate_ca(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
  PyObject *a[3];
  if (!Velvona_activate_ca_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  std::string path, passwd;
  std::optional<std::string> person_id;  // checked, then unused: the certificate names its person
  if (!arg(a[0], "ca_path", path) || !arg(a[1], "ca_passwd", passwd) ||
      !arg(a[2], "person_id", person_id)) {
    return nullptr;
  }
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  auto r = s->activate_ca(path, passwd);
  if (!r) return raise(library_error_to_pyerr(r.error(), "activate_ca"));
  Py_RETURN_TRUE;
}

constexpr char kGetCaExpiretimeDoc[] = "get_ca_expiretime($self, person_id)\n--\n\n";
const signature Velvona_get_ca_expiretime_sig("Velvona", kGetCaExpiretimeDoc);

PyObject *Velvona_get_ca_expiretime(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
  PyObject *a[1];
  if (!Velvona_get_ca_expiretime_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  std::string person_id;
  if (!arg(a[0], "person_id", person_id)) return nullptr;
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  auto r = s->get_ca_expire_time(person_id);
  if (!r) return raise(library_error_to_pyerr(r.error(), "get_ca_expiretime"));
  return utc_datetime_into_py(r.value());
}

// --- logout

constexpr char kLogoutDoc[] = "logout($self)\n--\n\n";

PyObject *Velvona_logout_impl(VelvonaValue &v) {
  if (!v.session) return raise_not_authenticated();
  SessionPtr s = std::move(v.session);
  if (s.use_count() > 1) {
    v.session = std::move(s);
    PyErr_SetString(PyExc_RuntimeError,
                    "Cannot logout: background callbacks still hold a reference");
    return nullptr;
  }
  v.shared->handler_stop = true;
  if (v.shutdown->listener_count() > 0) v.shutdown->publish(true);
  {
    gil_released nogil;
    v.shared->threads.join_all();
  }
  v.shared->clear_slots();
  auto r = run_blocking_on(*v.runtime, logout_op(s));
  v.shared->handler_stop = false;
  if (v.shutdown->listener_count() > 0) v.shutdown->publish(false);
  v.shared->clear_started_flags();
  {
    // Releasing the client disconnects its messaging session.
    gil_released nogil;
    s.reset();
  }
  if (!r) return raise(library_error_to_pyerr(r.error(), "logout"));
  Py_RETURN_NONE;
}

PyObject *Velvona_logout(PyObject *self, PyObject *) {
  self_ref<VelvonaObject> me;
  if (!me.exclusive(self, Velvona_spec)) return nullptr;
  return Velvona_logout_impl(me->value);
}

// --- usage, accounts, trade subscription

constexpr char kUsageDoc[] = "usage($self, timeout=5000, cb=None)\n--\n\n";
const signature Velvona_usage_sig("Velvona", kUsageDoc);

PyObject *Velvona_usage_impl(VelvonaValue &v, bool callback_mode, PyObject *cb) {
  ref holder(usage_out_into_py(UsageOut{}));
  if (!holder) return nullptr;
  SessionPtr s = v.session;
  if (!s) return raise_not_authenticated();
  if (callback_mode) {
    WorkerStart start{v.runtime, s, v.shutdown->subscribe(),
                      ref::borrow(cb == Py_None ? nullptr : cb), "Usage",
                      "_core::api::auth::usage"};
    std::function<asio::awaitable<ApiResult<UsageOut>>()> op = [s] { return usage_op(s); };
    std::function<PyObject *(UsageOut &)> deliver =
        [h = std::make_shared<ref>(ref::borrow(holder.get()))](UsageOut &u) -> PyObject * {
      if (!usage_out_fill(h->get(), u)) return nullptr;
      return ref::borrow(h->get()).release();
    };
    s.reset();
    if (!start_callback_worker<UsageOut>(v.shared->threads, std::move(start), std::move(op),
                                         std::move(deliver))) {
      return nullptr;
    }
    return holder.release();
  }
  auto r = run_blocking_on(*v.runtime, usage_op(std::move(s)));
  if (!r) return raise(library_error_to_pyerr(r.error(), "usage"));
  if (!usage_out_fill(holder.get(), r.value())) return nullptr;
  return holder.release();
}

PyObject *Velvona_usage(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  PyObject *a[2];
  if (!Velvona_usage_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  std::optional<std::uint32_t> timeout;
  if (!arg(a[0], "timeout", timeout)) return nullptr;
  // 0 selects callback mode; the request itself always waits 5000 ms.
  const bool callback_mode = timeout && *timeout == 0;
  return Velvona_usage_impl(me->value, callback_mode, a[1] ? a[1] : Py_None);
}

PyObject *Velvona_list_accounts(PyObject *self, PyObject *) {
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  return accounts_into_pylist(s->accounts());
}

PyObject *optional_account_into_py(const std::optional<Account> &a) {
  if (!a) Py_RETURN_NONE;
  return account_into_py(*a);
}

PyObject *Velvona_stock_account(PyObject *self, void *) {
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  return optional_account_into_py(s->stock_account());
}

PyObject *Velvona_futopt_account(PyObject *self, void *) {
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  return optional_account_into_py(s->futopt_account());
}

constexpr char kSetDefaultAccountDoc[] = "set_default_account($self, account)\n--\n\n";
const signature Velvona_set_default_account_sig("Velvona", kSetDefaultAccountDoc);

PyObject *Velvona_set_default_account(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  PyObject *a[1];
  if (!Velvona_set_default_account_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  Account account;
  if (!account_from_py(a[0], account)) return reword_argument_error("account"), nullptr;
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  s->store_default_account(account);
  Py_RETURN_NONE;
}

constexpr char kSubscribeTradeDoc[] = "subscribe_trade($self, account, timeout=5000)\n--\n\n";
constexpr char kUnsubscribeTradeDoc[] = "unsubscribe_trade($self, account, timeout=5000)\n--\n\n";
const signature Velvona_subscribe_trade_sig("Velvona", kSubscribeTradeDoc);
const signature Velvona_unsubscribe_trade_sig("Velvona", kUnsubscribeTradeDoc);

PyObject *Velvona_trade_subscription(bool on, const signature &sig, PyObject *self,
                                     PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[2];
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.shared(self, Velvona_spec)) return nullptr;
  Account account;
  if (!account_from_py(a[0], account)) return reword_argument_error("account"), nullptr;
  std::uint32_t timeout = 5000;
  if (!arg_or_default(a[1], "timeout", timeout)) return nullptr;
  SessionPtr s = me->value.session;
  if (!s) return raise_not_authenticated();
  auto r = run_blocking_on(*me->value.runtime,
                           subscribe_trade_op(std::move(s), on, std::move(account), timeout));
  if (!r) return raise(library_error_to_pyerr(r.error(), on ? "subscribe_trade" : "unsubscribe_trade"));
  return to_py(r.value().subscribe_trade);
}

PyObject *Velvona_subscribe_trade(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  return Velvona_trade_subscription(true, Velvona_subscribe_trade_sig, self, args, nargs, kwnames);
}
PyObject *Velvona_unsubscribe_trade(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
  return Velvona_trade_subscription(false, Velvona_unsubscribe_trade_sig, self, args, nargs,
                                    kwnames);
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef Velvona_session_methods[] = {
    {"login", method<Velvona_login>(), kFast, kLoginDoc},
    {"logout", method<Velvona_logout>(), METH_NOARGS, kLogoutDoc},
    {"usage", method<Velvona_usage>(), kFast, kUsageDoc},
    {"list_accounts", method<Velvona_list_accounts>(), METH_NOARGS, "list_accounts($self)\n--\n\n"},
    {"set_default_account", method<Velvona_set_default_account>(), kFast, kSetDefaultAccountDoc},
    {"subscribe_trade", method<Velvona_subscribe_trade>(), kFast, kSubscribeTradeDoc},
    {"unsubscribe_trade", method<Velvona_unsubscribe_trade>(), kFast, kUnsubscribeTradeDoc},
    {"activate_ca", method<Velvona_activate_ca>(), kFast, kActivateCaDoc},
    {"get_ca_expiretime", method<Velvona_get_ca_expiretime>(), kFast, kGetCaExpiretimeDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Velvona_getset[] = {
    {"stock_account", entry<Velvona_stock_account>, nullptr, nullptr, nullptr},
    {"futopt_account", entry<Velvona_futopt_account>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Velvona_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<Velvona_new>)},
    {0, nullptr},
};

// The other areas' blocks of Velvona go here (declared in classes.h).
const method_block *const Velvona_blocks[] = {nullptr};

}  // namespace

class_spec Velvona_spec = {
    .name = "Velvona",
    .doc = kVelvonaDoc,
    .basicsize = sizeof(VelvonaObject),
    .dealloc = Velvona_dealloc,
    .own = {.methods = Velvona_session_methods, .getset = Velvona_getset, .slots = Velvona_slots},
    .blocks = std::span<const method_block *const>(Velvona_blocks, 0),
};

}  // namespace velvona::py
