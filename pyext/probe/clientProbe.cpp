// _ClientProbe: private hooks for the tests of the client classes. It puts
// a stand-in login session into a client (scripted accounts, usage reply,
// failure and delay), so that the method bodies, the callback-mode workers,
// the awaitables and logout's bookkeeping run without a broker. Not in
// __all__.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "classes.h"
#include "probe/probes.h"
#include "client/awaitable.h"
#include "client/blockingCalls.h"
#include "client/clientObjects.h"
#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/values.h"
#include "errors/clientTexts.h"
#include "glue/closure.h"
#include "mqbind/mqclient.h"
#include "velvona/freedMemory.h"

namespace velvona::py {

namespace {

// Gives tests static Python hooks that prepare and inspect the blocking and the async client.
// install turns its arguments into a Script, wraps it in a ScriptedSession and stores that in the
// client: directly for the blocking one, under the client's write lock for the async one. Requests
// on that session are then answered from the script. The counters read the client's shared state
// or its session pointer, while the event and stream channel hooks go through api_client_of, which
// fails unless the session has an ApiClient. Hooks that take arguments match them against their
// signature before they touch a client.
struct Script {
  std::vector<Account> accounts;
  UsageOut usage;
  std::optional<ClientError> error;         // of every request
  std::optional<ClientError> logout_error;  // of logout only
  // Waited before usage replies and before subscription replies that are not dropped; logout does
  // not wait.
  std::uint32_t delay_ms = 0;
  // Trade subscriptions get no reply: they wait out their timeout (0: a
  // day, as the library's) and fail as timed out.
  bool drop = false;
};

// Waits on a timer of the coroutine's own executor, so the thread stays free for other work. Zero
// returns at once without creating a timer. A cancelled wait throws out of the co_await, as
// use_awaitable turns error codes into exceptions.
asio::awaitable<void> pause(std::uint32_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Answers requests from a Script that does not change after construction, which is why accounts()
// reads it without a lock. The two default accounts can be replaced later through
// store_default_account, so each access to them after construction holds mu_. The certificate
// calls do not use the script; they run on the CaStore member.
class ScriptedSession final : public ClientSession {
 public:
  explicit ScriptedSession(Script s) : s_(std::move(s)) {
    // Must read s_.accounts and not the parameter, which has already been moved from.
    auto d = choose_default_accounts(s_.accounts);
    stock_ = d.stock;
    futopt_ = d.futures;
  }
  asio::awaitable<ApiResult<UsageOut>> usage() override {
    co_await pause(s_.delay_ms);
    // Tested after the pause, so a scripted failure takes delay_ms just as a reply does.
    if (s_.error) co_return *s_.error;
    co_return s_.usage;
  }
  asio::awaitable<ApiResult<SubscribeTradeOut>> subscribe_trade(Account a,
                                                                std::uint32_t t) override {
    // Both directions share one helper; the last argument is the on/off state that the reply
    // carries back.
    co_return co_await trade_subscription(std::move(a), t, true);
  }
  asio::awaitable<ApiResult<SubscribeTradeOut>> unsubscribe_trade(Account a,
                                                                  std::uint32_t t) override {
    co_return co_await trade_subscription(std::move(a), t, false);
  }
  asio::awaitable<ApiResult<std::monostate>> logout() override {
    // Looks at logout_error alone, so a script whose requests all fail through `error` can still
    // log out successfully.
    if (s_.logout_error) co_return *s_.logout_error;
    co_return std::monostate{};
  }
  std::vector<Account> accounts() const override { return s_.accounts; }
  std::optional<Account> stock_account() const override {
    std::lock_guard lk(mu_);
    return stock_;
  }
  std::optional<Account> futopt_account() const override {
    std::lock_guard lk(mu_);
    return futopt_;
  }
  void store_default_account(const Account &a) override {
    std::lock_guard lk(mu_);
    // An account of neither type leaves both defaults as they were.
    if (a.account_type == codec::AccountType::Stock) stock_ = a;
    if (a.account_type == codec::AccountType::Future) futopt_ = a;
  }
  ApiResult<bool> activate_ca(std::string_view path, std::string_view passwd) override {
    // The store reports its own error type; it is converted so that callers meet ClientError here
    // as they do from the other calls.
    auto r = ca_.activate_ca(path, passwd, std::string_view("127.0.0.1"));
    if (!r) return ca_to_client_error(r.error());
    return r.value();
  }
  ApiResult<pkisign::UtcDateTime> get_ca_expire_time(std::string_view person_id) override {
    auto r = ca_.get_ca_expire_time(person_id);
    if (!r) return ca_to_client_error(r.error());
    return r.value();
  }

 private:
  asio::awaitable<ApiResult<SubscribeTradeOut>> trade_subscription(Account a,
                                                                   std::uint32_t timeout_ms,
                                                                   bool on) {
    // Comes before the delay and the error, so with `drop` set neither of them affects a
    // subscription. usage() does not look at `drop`.
    if (s_.drop) {
      // A timeout of 300 waits 300 ms and reports 300 in the error. A timeout of 0 becomes 24 * 60
      // * 60 * 1000 = 86,400,000 ms, and the error reports that figure, not 0.
      const std::uint32_t waited = timeout_ms == 0 ? 86'400'000 : timeout_ms;
      co_await pause(waited);
      co_return ClientError(SessionError(
          SessionError::RequestTimeout{"api/v1/auth/subscribe_trade", waited, "c1"}));
    }
    co_await pause(s_.delay_ms);
    if (s_.error) co_return *s_.error;
    // The reply returns the caller's account together with the requested state, so a test can
    // check both.
    co_return SubscribeTradeOut{std::move(a), on, 0};
  }

  Script s_;
  // Mutable because the const account getters lock it too.
  mutable std::mutex mu_;
  std::optional<Account> stock_, futopt_;
  pkisign::CaStore ca_;
};

// The failure a test names: "timeout", "connect", or an HTTP-like status
// ("401", "503", "500").
bool error_from_name(const std::string &name, ClientError &out) {
  if (name == "timeout") {
    out = ClientError(SessionError(SessionError::RequestTimeout{"api/v1/auth/usage", 5000, "c1"}));
    return true;
  }
  if (name == "connect") {
    out = ClientError(ClientError::Connect{});
    return true;
  }
  try {
    // "503" becomes a RequestResp failure with status 503. Text that does not start with a number
    // makes stoul throw; the catch swallows that and control reaches the ValueError below, with
    // `out` untouched.
    const unsigned long code = std::stoul(name);
    out = ClientError(SessionError(SessionError::RequestResp{
        "api/v1/auth/usage", static_cast<std::uint32_t>(code), "scripted failure"}));
    return true;
  } catch (...) {
  }
  PyErr_Format(PyExc_ValueError, "unknown scripted error %s", name.c_str());
  return false;
}

constexpr char kInstallDoc[] =
    "install(client, accounts, usage=None, error=None, logout_error=None, delay_ms=0, "
    "drop=False)\n--\n\n";
// Built from the same text that the method table uses as the docstring, so a change to the
// parameters there changes both what is accepted and what is documented.
const signature ClientProbe_install_sig("_ClientProbe", kInstallDoc);

PyObject *ClientProbe_install(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
  // One slot for each of the seven parameters named in kInstallDoc, in that order; the indexes
  // below depend on it.
  PyObject *a[7];
  if (!ClientProbe_install_sig.match(args, nargs, kwnames, a)) return nullptr;
  Script s;
  // Each element goes through account_from_py; if the list cannot be read, the error is reworded
  // to name the argument.
  if (!extract_vec(a[1], s.accounts, [](PyObject *o, Account &out) {
        return account_from_py(o, out);
      })) {
    return reword_argument_error("accounts"), nullptr;
  }
  // An omitted value and an explicit None both keep the default UsageOut. Otherwise a tuple of
  // four integers is needed, filled in order: (2, 100, 500, 400) gives UsageOut{2, 100, 500, 400}.
  if (a[2] && a[2] != Py_None) {
    long long b = 0, l = 0, r = 0;
    int c = 0;
    if (!PyArg_ParseTuple(a[2], "iLLL", &c, &b, &l, &r)) return nullptr;
    s.usage = UsageOut{c, b, l, r};
  }
  std::optional<std::string> err, lerr;
  if (!arg(a[3], "error", err) || !arg(a[4], "logout_error", lerr) ||
      !arg(a[5], "delay_ms", s.delay_ms) || !arg(a[6], "drop", s.drop)) {
    return nullptr;
  }
  if (err) {
    // Connect only gives the object a starting value; error_from_name overwrites it when it knows
    // the name, and on failure it is discarded.
    ClientError e(ClientError::Connect{});
    if (!error_from_name(*err, e)) return nullptr;
    s.error = e;
  }
  if (lerr) {
    ClientError e(ClientError::Connect{});
    if (!error_from_name(*lerr, e)) return nullptr;
    s.logout_error = e;
  }
  // The arguments have all been converted by now, so a bad one returns earlier and leaves the
  // client's current session in place.
  SessionPtr session = std::make_shared<ScriptedSession>(std::move(s));
  if (is_instance(a[0], Velvona_spec)) {
    self_ref<VelvonaObject> me;
    // Exclusive access, because the two assignments below change the object's own fields.
    if (!me.exclusive(a[0], Velvona_spec)) return nullptr;
    me->value.session = std::move(session);
    me->value.client_present = false;
    Py_RETURN_NONE;
  }
  self_ref<VelvonaAsyncObject> me;
  // Shared access is enough here: the object's fields stay as they are, and the session sits
  // behind the ClientLock.
  if (!me.shared(a[0], VelvonaAsync_spec)) return nullptr;
  // An own reference keeps the lock alive while the interpreter lock is released below.
  std::shared_ptr<ClientLock> lock = me->value.lock;
  {
    // Released before the blocking wait, since whoever holds the client lock may need the
    // interpreter lock to finish, and waiting with it held could then deadlock. Declared before
    // the permit so that, at the end of the block, the permit is given up first and the
    // interpreter lock is taken back afterwards.
    gil_released nogil;
    ClientLock::Permit p = lock->write_blocking();
    p.value() = std::move(session);
  }
  Py_RETURN_NONE;
}

// Returns an owning pointer to the shared state of either client type, or null for any other
// object. The type test must come before each cast. It reads the field without going through
// self_ref, so it takes no hold on the client object.
std::shared_ptr<ClientShared> shared_of(PyObject *client) {
  if (is_instance(client, Velvona_spec)) {
    return reinterpret_cast<VelvonaObject *>(client)->value.shared;
  }
  if (is_instance(client, VelvonaAsync_spec)) {
    return reinterpret_cast<VelvonaAsyncObject *>(client)->value.shared;
  }
  not_instance(client, "Velvona");
  return nullptr;
}

// A count the client's thread list tells, for the probe's two counters.
template <class Count>
PyObject *thread_count(const signature &sig, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, Count count) {
  PyObject *a[1];
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  // The local owner keeps the shared state, and with it the thread list, alive while `count` runs.
  auto shared = shared_of(a[0]);
  if (!shared) return nullptr;
  // The cast gives to_py one integer type whatever type `count` returns.
  return to_py(static_cast<std::uint64_t>(count(shared->threads)));
}

constexpr char kThreadsDoc[] = "threads(client)\n--\n\nThe recorded background threads.";
const signature ClientProbe_threads_sig("_ClientProbe", kThreadsDoc);

PyObject *ClientProbe_threads(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
  return thread_count(ClientProbe_threads_sig, args, nargs, kwnames,
                      [](auto &threads) { return threads.size(); });
}

constexpr char kRunningWorkersDoc[] =
    "running_workers(client)\n--\n\nThe callback-mode workers not finished yet.";
const signature ClientProbe_running_workers_sig("_ClientProbe", kRunningWorkersDoc);

PyObject *ClientProbe_running_workers(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  return thread_count(ClientProbe_running_workers_sig, args, nargs, kwnames,
                      [](auto &threads) { return threads.running_workers(); });
}

constexpr char kSessionRefsDoc[] =
    "session_refs(client)\n--\n\nReferences to the blocking client's session (0: none).";
const signature ClientProbe_session_refs_sig("_ClientProbe", kSessionRefsDoc);

PyObject *ClientProbe_session_refs(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  PyObject *a[1];
  if (!ClientProbe_session_refs_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaObject> me;
  if (!me.check(a[0], Velvona_spec)) return nullptr;
  // Read in place: copying the pointer first would add one to the result. An empty pointer counts
  // 0, and a session owned by the client alone counts 1.
  return to_py(static_cast<std::int64_t>(me->value.session.use_count()));
}

constexpr char kHoldWriteDoc[] =
    "hold_write_lock(client, ms)\n--\n\nAn awaitable that holds the client lock for writing.";
const signature ClientProbe_hold_write_sig("_ClientProbe", kHoldWriteDoc);

// Takes the lock by value so that the coroutine frame owns it across each suspension, even if the
// client object goes away meanwhile.
asio::awaitable<Converter> hold_write(std::shared_ptr<ClientLock> lock, std::uint32_t ms) {
  // Awaited, not blocked on, so the executor's thread can run the current holder to its release.
  // The permit is a local and therefore lasts through the pause.
  ClientLock::Permit p = co_await lock->write(asio::use_awaitable);
  co_await pause(ms);
  // Returns a function that makes the Python result, so the coroutine body itself calls no Python
  // API.
  co_return []() -> PyObject * { Py_RETURN_NONE; };
}

PyObject *ClientProbe_hold_write_lock(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  PyObject *a[2];
  if (!ClientProbe_hold_write_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<VelvonaAsyncObject> me;
  if (!me.shared(a[0], VelvonaAsync_spec)) return nullptr;
  std::uint32_t ms = 0;
  if (!arg(a[1], "ms", ms)) return nullptr;
  // The coroutine receives its own copy of the lock pointer; `me` ends with this call, while the
  // awaitable may run later.
  return make_awaitable(hold_write(me->value.lock, ms));
}

// A trade subscription with a callback mode, as the order and market-data
// calls have one: it shows what the callback-mode worker hands its
// operation. Its log label is "Subscribe trade".
struct CallbackSubscribeTrade : SubscribeTrade {
  // These members hide the ones inherited from SubscribeTrade; whatever is not redeclared here
  // still comes from the base.
  static constexpr char name[] = "subscribe_trade_cb";
  static constexpr char blocking_doc[] =
      "subscribe_trade_cb($self, account, timeout=300, cb=None)\n--\n\n";
  static constexpr char label[] = "Subscribe trade";
  static constexpr char target[] = "_core::api::auth::subscribe_trade";
};

constexpr char kSubscribeCbDoc[] =
    "subscribe_trade_cb(client, account, timeout=None, cb=None)\n--\n\n"
    "The blocking client's call of a description with a callback mode.";
const signature ClientProbe_subscribe_cb_sig("_ClientProbe", kSubscribeCbDoc);

PyObject *ClientProbe_subscribe_trade_cb(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  PyObject *a[4];
  if (!ClientProbe_subscribe_cb_sig.match(args, nargs, kwnames, a)) return nullptr;
  // Uses the blocking client's instantiation of the call body, with the client from a[0] standing
  // where a method would have its own object.
  return calls::body<blocking_class, CallbackSubscribeTrade>(
      a[0], call_args(ClientProbe_subscribe_cb_sig, a));
}

}  // namespace

// Finds the ApiClient behind either client type and returns an owning pointer, so it stays alive
// even if the client's session is replaced while the caller works with it. Null means failure. It
// lies outside the unnamed namespace, so other sources can link to it.
std::shared_ptr<ApiClient> api_client_of(PyObject *client) {
  SessionPtr s;
  if (is_instance(client, Velvona_spec)) {
    s = reinterpret_cast<VelvonaObject *>(client)->value.session;
  } else if (is_instance(client, VelvonaAsync_spec)) {
    // The lock pointer is copied while the interpreter lock still guards the Python object; after
    // the next line that object must not be touched.
    std::shared_ptr<ClientLock> lock = reinterpret_cast<VelvonaAsyncObject *>(client)->value.lock;
    gil_released nogil;
    // Waits with the interpreter lock released, for the same reason as in install. The permit is
    // destroyed before `nogil`, so the client lock is free again before the interpreter lock is
    // retaken.
    ClientLock::Permit p = lock->read_blocking();
    s = p.value();
  } else {
    not_instance(client, "Velvona");
    return nullptr;
  }
  std::shared_ptr<ApiClient> c = s ? s->api_client() : nullptr;
  // Covers both an empty session and a session without an ApiClient. The block above has ended, so
  // the interpreter lock is held again, as raising needs.
  if (!c) raise(ClientText::NotAuthenticated);
  return c;
}

namespace {

// The order-event task is not part of this build: the tests put events on
// its channel themselves.
constexpr char kPushOrderEventDoc[] =
    "push_order_event(client, kind, fields)\n--\n\n"
    "Puts an order event (kind 0..3, a dict per part) on the client's order-event channel.";
const signature ClientProbe_push_order_event_sig("_ClientProbe", kPushOrderEventDoc);

PyObject *ClientProbe_push_order_event(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
  PyObject *a[3];
  if (!ClientProbe_push_order_event_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::int32_t kind = 0;
  if (!arg(a[1], "kind", kind)) return nullptr;
  // `fields` has no default in the signature, so a successful match has filled a[2].
  if (!PyDict_Check(a[2])) return PyErr_SetString(PyExc_TypeError, "fields must be a dict"), nullptr;
  OrderEventData e;
  // The event is converted before the client is looked up, so a malformed one is reported even
  // when the client is not logged in.
  if (!order_event_from_py(kind, a[2], e)) return nullptr;
  std::shared_ptr<ApiClient> c = api_client_of(a[0]);
  if (!c) return nullptr;
  // Taken while `e` is still whole, because the send below moves from it.
  const OrderState state = order_state_of(e);
  // A value returned from send is the error; an empty result means the event was queued. The
  // message is copied into a std::string to get the terminated text that PyErr_SetString needs.
  if (auto err = c->order_event_task().sender().send(OrderEventItem{state, std::move(e)})) {
    return PyErr_SetString(PyExc_RuntimeError, std::string(to_string(*err)).c_str()), nullptr;
  }
  Py_RETURN_NONE;
}

constexpr char kPushSessionEventDoc[] =
    "push_session_event(client, event, response_code=0, info='')\n--\n\n"
    "Puts a session event of the messaging client on the client's session-event channel.";
const signature ClientProbe_push_session_event_sig("_ClientProbe", kPushSessionEventDoc);

PyObject *ClientProbe_push_session_event(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  PyObject *a[4];
  if (!ClientProbe_push_session_event_sig.match(args, nargs, kwnames, a)) return nullptr;
  bind::SessionEvent ev;
  // The chain stops at the first argument that fails, so its error is the one that Python sees.
  if (!arg(a[1], "event", ev.event) || !arg(a[2], "response_code", ev.response_code) ||
      !arg(a[3], "info", ev.info)) {
    return nullptr;
  }
  std::shared_ptr<ApiClient> c = api_client_of(a[0]);
  if (!c) return nullptr;
  // As with order events, a returned value means that the send failed, and it becomes a
  // RuntimeError.
  if (auto err = c->mq().core().event_tx.send(std::move(ev))) {
    return PyErr_SetString(PyExc_RuntimeError, std::string(to_string(*err)).c_str()), nullptr;
  }
  Py_RETURN_NONE;
}

constexpr char kSharedWatchDoc[] =
    "shared_watch(client)\n--\n\n"
    "A function that tells how many owners the client's shared state still has: the client "
    "and each of its background threads (0 once all are gone).";
const signature ClientProbe_shared_watch_sig("_ClientProbe", kSharedWatchDoc);

PyObject *ClientProbe_shared_watch(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  PyObject *a[1];
  if (!ClientProbe_shared_watch_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::shared_ptr<ClientShared> shared = shared_of(a[0]);
  if (!shared) return nullptr;
  // Held weakly so that the watch does not keep alive or count in what it measures. The local
  // `shared` is an owner too, but it ends when this function returns, before Python can call the
  // closure. A client with two threads that each own the state reads 3.
  std::weak_ptr<ClientShared> weak = shared;
  return make_closure("owners", [weak](PyObject *, PyObject *) {
    return to_py(static_cast<std::int64_t>(weak.use_count()));
  });
}

constexpr char kAttachSourceDoc[] =
    "attach_stream_source(client, host, port, topic, compressed=False)\n--\n\n"
    "Connects a second messaging session to the router at host:port, subscribes `topic` and "
    "routes its messages into the logged-in client's stream channels; returns (close, reader, "
    "subscribe): close() closes it, reader() names the native thread that reads it (0 before a "
    "message), subscribe(topic) subscribes one more topic on it and waits for the answer.";
const signature ClientProbe_attach_source_sig("_ClientProbe", kAttachSourceDoc);

PyObject *ClientProbe_attach_stream_source(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  PyObject *a[5];
  if (!ClientProbe_attach_source_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::string host, topic;
  std::uint32_t port = 0;
  bool compressed = false;
  if (!arg(a[1], "host", host) || !arg(a[2], "port", port) || !arg(a[3], "topic", topic) ||
      !arg(a[4], "compressed", compressed)) {
    return nullptr;
  }
  return attach_stream_source(a[0], host, static_cast<std::uint16_t>(port), topic, compressed);
}

constexpr char kCallRepeatedlyDoc[] =
    "call_repeatedly(fn, obj, n)\n--\n\n"
    "Calls fn(obj) n times from a native thread, in batches under one lock hold as a handler "
    "thread does; returns the seconds taken.";
const signature ClientProbe_call_repeatedly_sig("_ClientProbe", kCallRepeatedlyDoc);

PyObject *ClientProbe_call_repeatedly(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
  PyObject *a[3];
  if (!ClientProbe_call_repeatedly_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::uint64_t n = 0;
  if (!arg(a[2], "n", n)) return nullptr;
  // The function and its argument are borrowed from the caller's argument array, which keeps them
  // alive until this call returns.
  return call_repeatedly(a[0], a[1], n);
}

// A dict by stream channel name (TickSTKv1 ... QuoteFOPv1, LegacyQuote) of
// value(client, slot) for each channel of the logged-in client `obj`.
template <class F>
PyObject *by_channel(PyObject *obj, F value) {
  // Owned for the whole loop, since `value` works on a plain reference to it.
  std::shared_ptr<ApiClient> c = api_client_of(obj);
  if (!c) return nullptr;
  ref out(PyDict_New());
  if (!out) return nullptr;
  // One index selects both the name and the channel, so `value` must number the channels in the
  // order of kNames.
  for (std::size_t slot = 0; slot < StreamOverflow::kNames.size(); ++slot) {
    const std::string_view name = StreamOverflow::kNames[slot];
    // The length is passed explicitly because a string_view need not be null-terminated.
    ref key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    ref v(value(*c, slot));
    // Checked for null before use. PyDict_SetItem takes its own references, so `key` and `v` can
    // drop theirs at the end of each round; on failure `out` frees the partly filled dict.
    if (!key || !v || PyDict_SetItem(out.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

constexpr char kStreamDropsDoc[] =
    "stream_drops(client)\n--\n\n"
    "How many messages each stream channel of the logged-in client has dropped, "
    "as a dict by channel name (TickSTKv1 ... QuoteFOPv1, LegacyQuote).";
const signature ClientProbe_stream_drops_sig("_ClientProbe", kStreamDropsDoc);

PyObject *ClientProbe_stream_drops(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  PyObject *a[1];
  if (!ClientProbe_stream_drops_sig.match(args, nargs, kwnames, a)) return nullptr;
  return by_channel(a[0], [](ApiClient &c, std::size_t slot) {
    return PyLong_FromUnsignedLongLong(c.stream_channels().overflow->total(slot));
  });
}

constexpr char kStreamRoomDoc[] =
    "stream_room(client)\n--\n\n"
    "What each stream channel of the logged-in client holds, as a dict by channel name "
    "(TickSTKv1 ... QuoteFOPv1, LegacyQuote) of (queued, room): the messages queued and the "
    "messages the channel's vectors have room for, what it holds in memory.";
const signature ClientProbe_stream_room_sig("_ClientProbe", kStreamRoomDoc);

PyObject *ClientProbe_stream_room(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  PyObject *a[1];
  if (!ClientProbe_stream_room_sig.match(args, nargs, kwnames, a)) return nullptr;
  return by_channel(a[0], [](ApiClient &c, std::size_t slot) {
    const StreamChannels &ch = c.stream_channels();
    // Generic because the receivers may differ in type. The casts matter: Py_BuildValue reads its
    // arguments as varargs, and "n" expects exactly a Py_ssize_t.
    auto held = [](const auto &rx) {
      return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rx.len()),
                           static_cast<Py_ssize_t>(rx.room()));
    };
    // Stops the build if a channel is added without a case here. With seven names the slots run
    // from 0 to 6, so `default` is reached by slot 6 alone. The assertion checks the number of
    // names, not their order.
    static_assert(StreamOverflow::kNames.size() == 7, "one case a channel, in their order");
    switch (slot) {
      case 0: return held(ch.tick_stk_rx);
      case 1: return held(ch.tick_fop_rx);
      case 2: return held(ch.bidask_stk_rx);
      case 3: return held(ch.bidask_fop_rx);
      case 4: return held(ch.quote_stk_rx);
      case 5: return held(ch.quote_fop_rx);
      default: return held(ch.legacy_rx);
    }
  });
}

constexpr char kCallbackCallsDoc[] =
    "callback_calls(client, kind)\n--\n\n"
    "How many times the client's handler threads have called the callback of "
    "slot `kind` (its index among the callback kinds: 1 is the stock tick's), "
    "counted at the end of each hold of the interpreter lock.";
const signature ClientProbe_callback_calls_sig("_ClientProbe", kCallbackCallsDoc);

PyObject *ClientProbe_callback_calls(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) {
  PyObject *a[2];
  if (!ClientProbe_callback_calls_sig.match(args, nargs, kwnames, a)) return nullptr;
  auto shared = shared_of(a[0]);
  if (!shared) return nullptr;
  std::uint64_t kind = 0;
  if (!arg(a[1], "kind", kind)) return nullptr;
  // Must come before the cast and the slot lookup, which would otherwise take an index beyond the
  // callback kinds. With kCallbackKinds as the limit, the highest accepted value is one below it.
  if (kind >= kCallbackKinds) {
    PyErr_Format(PyExc_ValueError, "kind must be below %zu", kCallbackKinds);
    return nullptr;
  }
  return to_py(shared->slot(static_cast<CallbackKind>(kind)).calls());
}

PyObject *ClientProbe_memory_give_backs(PyObject *, PyObject *) {
  return PyLong_FromUnsignedLongLong(freed_memory_give_backs());
}

// The core library client is always part of the module now; older tests
// still ask.
PyObject *ClientProbe_core_built(PyObject *, PyObject *) { Py_RETURN_TRUE; }

// METH_STATIC makes the hooks callable on the class without an instance and passes a null first
// argument, which is why the functions leave that parameter unnamed. The other two flags select
// the calling form with an argument array, a count and a tuple of keyword names.
constexpr int kStaticFast = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// Each function must agree with its flags: those under kStaticFast take four parameters, the
// METH_NOARGS ones two. The all-null entry ends the table, so new hooks go above it.
PyMethodDef ClientProbe_methods[] = {
    {"install", method<ClientProbe_install>(), kStaticFast, kInstallDoc},
    {"threads", method<ClientProbe_threads>(), kStaticFast, kThreadsDoc},
    {"running_workers", method<ClientProbe_running_workers>(), kStaticFast, kRunningWorkersDoc},
    {"session_refs", method<ClientProbe_session_refs>(), kStaticFast, kSessionRefsDoc},
    {"hold_write_lock", method<ClientProbe_hold_write_lock>(), kStaticFast, kHoldWriteDoc},
    {"subscribe_trade_cb", method<ClientProbe_subscribe_trade_cb>(), kStaticFast,
     kSubscribeCbDoc},
    {"push_order_event", method<ClientProbe_push_order_event>(), kStaticFast,
     kPushOrderEventDoc},
    {"push_session_event", method<ClientProbe_push_session_event>(), kStaticFast,
     kPushSessionEventDoc},
    {"shared_watch", method<ClientProbe_shared_watch>(), kStaticFast, kSharedWatchDoc},
    {"attach_stream_source", method<ClientProbe_attach_stream_source>(), kStaticFast,
     kAttachSourceDoc},
    {"call_repeatedly", method<ClientProbe_call_repeatedly>(), kStaticFast, kCallRepeatedlyDoc},
    {"stream_drops", method<ClientProbe_stream_drops>(), kStaticFast, kStreamDropsDoc},
    {"stream_room", method<ClientProbe_stream_room>(), kStaticFast, kStreamRoomDoc},
    {"callback_calls", method<ClientProbe_callback_calls>(), kStaticFast, kCallbackCallsDoc},
    {"memory_give_backs", method<ClientProbe_memory_give_backs>(), METH_NOARGS | METH_STATIC,
     "memory_give_backs()\n--\n\n"
     "How many times the process's freed memory has been given back to the system."},
    {"core_built", method<ClientProbe_core_built>(), METH_NOARGS | METH_STATIC,
     "core_built()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Empty because the methods are all static and keep nothing in an instance.
struct ClientProbeValue {};
using ClientProbeObject = frozen_object<ClientProbeValue>;

}  // namespace

// Lists methods only, with no getters or slots of its own. Defined outside the unnamed namespace
// so that it can be referred to from other sources.
class_spec ClientProbe_spec = {
    .name = "_ClientProbe",
    .doc = "",
    .basicsize = sizeof(ClientProbeObject),
    .dealloc = dealloc<ClientProbeObject>,
    .own = {.methods = ClientProbe_methods},
};

}  // namespace velvona::py
