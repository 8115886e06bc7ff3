#pragma once
// The calls of both client classes that work on the login session without
// placing orders or querying market data, as descriptions (client/calls.h),
// and their block on each class. Login and logout change the session
// itself; their bodies are each class's own (velvona.cpp,
// velvonaAsync.cpp), their arguments are described here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/calls.h"
#include "client/session.h"
#include "client/usageOut.h"
#include "glue/convert.h"
#include "pkisign/certInfo.h"
#include "types/values.h"

namespace velvona::py {

// A naive datetime.datetime in UTC, microsecond 0 (new reference, or null
// with the error set). Lock held.
PyObject *utc_datetime_into_py(const pkisign::UtcDateTime &t);
// An Account, or None.
PyObject *optional_account_into_py(const std::optional<Account> &a);
// The `account` argument: an Account object, copied.
bool account_arg(PyObject *o, Account &out);

struct Login {
  static constexpr char name[] = "login";
  static constexpr char doc[] =
      "login($self, key, secret_key, subscribe_trade=True, receive_window=30000, "
      "fetch_contract=True, contract_download=False, contracts_timeout=30000)\n--\n\n";
  struct Args {
    std::string key, secret_key;
    bool subscribe_trade = true;
    std::uint32_t receive_window = 30000;
    bool fetch_contract = true;
    bool contract_download = false;
    std::uint32_t contracts_timeout = 30000;
  };
  static bool parse(const call_args &a, Args &out);
  // The contract step of a login asked for it, on the new session that no
  // one else holds yet: a failure is logged and the login still succeeds.
  static asio::awaitable<void> load_contracts(const SessionPtr &s, const Args &a);
};

struct Logout {
  static constexpr char name[] = "logout";
  static constexpr char doc[] = "logout($self)\n--\n\n";
  struct Args {};
  // Holds its own reference: the session may go while the request runs.
  static asio::awaitable<ApiResult<std::monostate>> op(SessionPtr s) {
    co_return co_await s->logout();
  }
};

struct Usage {
  static constexpr char name[] = "usage";
  static constexpr char blocking_doc[] = "usage($self, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "usage($self)\n--\n\n";
  static constexpr char label[] = "Usage";
  static constexpr char target[] = "_core::api::auth::usage";
  // Only picks the mode: the request always waits 5000 ms.
  struct Args {
    std::uint32_t timeout = 0;
  };
  static asio::awaitable<ApiResult<UsageOut>> op(SessionPtr s, Args) {
    co_return co_await s->usage();
  }
  static PyObject *holder() { return usage_out_into_py(UsageOut{}); }
  static bool fill(PyObject *holder, UsageOut &u) { return usage_out_fill(holder, u); }
  static PyObject *to_py(UsageOut &u) { return usage_out_into_py(u); }
};

struct ListAccounts {
  static constexpr char name[] = "list_accounts";
  static constexpr char doc[] = "list_accounts($self)\n--\n\n";
  struct Args {};
  static ApiResult<std::vector<Account>> local(ClientSession &s, Args &) { return s.accounts(); }
  static PyObject *to_py(std::vector<Account> &a) { return accounts_into_pylist(a); }
};

template <bool Stock> struct DefaultAccount {
  static constexpr const char *name = Stock ? "stock_account" : "futopt_account";
  static constexpr bool attribute = true;
  static constexpr async_access access = async_access::immediate;
  struct Args {};
  static ApiResult<std::optional<Account>> local(ClientSession &s, Args &) {
    return Stock ? s.stock_account() : s.futopt_account();
  }
  static PyObject *to_py(std::optional<Account> &a) { return optional_account_into_py(a); }
};
using StockAccount = DefaultAccount<true>;
using FutoptAccount = DefaultAccount<false>;

struct SetDefaultAccount {
  static constexpr char name[] = "set_default_account";
  static constexpr char doc[] = "set_default_account($self, account)\n--\n\n";
  static constexpr async_access access = async_access::immediate;
  struct Args {
    Account account;
  };
  static bool parse(const call_args &a, Args &out) { return account_arg(a["account"], out.account); }
  static ApiResult<std::monostate> local(ClientSession &s, Args &a) {
    s.store_default_account(a.account);
    return std::monostate{};
  }
  static PyObject *to_py(std::monostate &) { Py_RETURN_NONE; }
};

// subscribe_trade and unsubscribe_trade: the broker's flag as True or
// False. A timeout of 0 goes to the library as it is (up to a day): these
// have no callback mode.
template <bool On> struct TradeSubscription {
  static constexpr const char *name = On ? "subscribe_trade" : "unsubscribe_trade";
  static constexpr const char *doc = On ? "subscribe_trade($self, account, timeout=5000)\n--\n\n"
                                        : "unsubscribe_trade($self, account, timeout=5000)\n--\n\n";
  struct Args {
    Account account;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) { return account_arg(a["account"], out.account); }
  static asio::awaitable<ApiResult<SubscribeTradeOut>> op(SessionPtr s, Args a) {
    if (On) co_return co_await s->subscribe_trade(std::move(a.account), a.timeout);
    co_return co_await s->unsubscribe_trade(std::move(a.account), a.timeout);
  }
  static PyObject *to_py(SubscribeTradeOut &r) { return py::to_py(r.subscribe_trade); }
};
using SubscribeTrade = TradeSubscription<true>;
using UnsubscribeTrade = TradeSubscription<false>;

struct ActivateCa {
  static constexpr char name[] = "activate_ca";
  static constexpr char doc[] = "activate_ca($self, ca_path, ca_passwd, person_id=None)\n--\n\n";
  struct Args {
    std::string path, passwd;
    // Checked, then unused: the certificate names its person.
    std::optional<std::string> person_id;
  };
  static bool parse(const call_args &a, Args &out) {
    return arg(a["ca_path"], "ca_path", out.path) && arg(a["ca_passwd"], "ca_passwd", out.passwd) &&
           arg(a["person_id"], "person_id", out.person_id);
  }
  static ApiResult<bool> local(ClientSession &s, Args &a) { return s.activate_ca(a.path, a.passwd); }
  static PyObject *to_py(bool &) { Py_RETURN_TRUE; }
};

// An ordinary method on both classes, also on VelvonaAsync.
struct GetCaExpiretime {
  static constexpr char name[] = "get_ca_expiretime";
  static constexpr char doc[] = "get_ca_expiretime($self, person_id)\n--\n\n";
  static constexpr async_access access = async_access::waiting_read;
  struct Args {
    std::string person_id;
  };
  static bool parse(const call_args &a, Args &out) {
    return arg(a["person_id"], "person_id", out.person_id);
  }
  static ApiResult<pkisign::UtcDateTime> local(ClientSession &s, Args &a) {
    return s.get_ca_expire_time(a.person_id);
  }
  static PyObject *to_py(pkisign::UtcDateTime &t) { return utc_datetime_into_py(t); }
};

// The session block of class C.
template <class C>
inline method_block session_block{
    .methods = method_table<C, Usage, ListAccounts, SetDefaultAccount, SubscribeTrade,
                            UnsubscribeTrade, ActivateCa, GetCaExpiretime>,
    .getset = attribute_table<C, StockAccount, FutoptAccount>,
};

}  // namespace velvona::py
