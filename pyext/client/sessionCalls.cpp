// The out-of-line parts of the session calls' descriptions.
#include "client/sessionCalls.h"

#include "velvona/core/contractFetch.h"
#include "velvona/log.h"

namespace velvona::py {

// Returns null with the Python error set if the import or the constructor fails. The constructor
// checks ranges itself: a second of 60, for example, raises ValueError.
PyObject *utc_datetime_into_py(const pkisign::UtcDateTime &t) {
  ref mod(import_module("datetime"));
  if (!mod) return nullptr;
  // The format letters must match the field types, as variadic arguments are not converted: `i`
  // for the signed year, `I` for the five unsigned fields.
  return PyObject_CallMethod(mod.get(), "datetime", "iIIIII", t.year, t.month, t.day, t.hour,
                             t.minute, t.second);
}

PyObject *optional_account_into_py(const std::optional<Account> &a) {
  if (!a) Py_RETURN_NONE;
  return account_into_py(*a);
}

bool account_arg(PyObject *o, Account &out) {
  return account_from_py(o, out) || reword_argument_error("account");
}

// Stops at the first argument that fails, in signature order.
bool Login::parse(const call_args &a, Args &out) {
  return arg(a["key"], "key", out.key) && arg(a["secret_key"], "secret_key", out.secret_key) &&
         arg_or_default(a["subscribe_trade"], "subscribe_trade", out.subscribe_trade) &&
         arg_or_default(a["receive_window"], "receive_window", out.receive_window) &&
         arg_or_default(a["fetch_contract"], "fetch_contract", out.fetch_contract) &&
         arg_or_default(a["contract_download"], "contract_download", out.contract_download) &&
         arg_or_default(a["contracts_timeout"], "contracts_timeout", out.contracts_timeout);
}

// Both parameters are references, and a coroutine stores only the reference, so the caller must
// keep the session pointer and the arguments alive until this has finished.
asio::awaitable<void> Login::load_contracts(const SessionPtr &s, const Args &a) {
  if (!a.fetch_contract) co_return;
  std::shared_ptr<ApiClient> client = s->api_client();
  if (!client) co_return;  // a stand-in session has no contracts to load
  auto r = co_await fetch_contracts(*client, {}, a.contract_download, a.contracts_timeout);
  if (!r) {
    VN_LOG_WARN("_core::api::auth::login", "Failed to fetch contracts after login: {}",
                r.error().display());
  } else {
    // `r` holds a pointer to the table, hence the dereference before `->`.
    VN_LOG_INFO("_core::api::auth::login", "Loaded {} contracts after login", (*r)->size());
  }
}

}  // namespace velvona::py
