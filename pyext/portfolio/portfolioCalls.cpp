// The out-of-line parts of the portfolio queries' descriptions.
#include "portfolio/portfolioCalls.h"

#include "client/sessionCalls.h"
#include "types/enums.h"
#include "velvona/log.h"

namespace velvona::py {

namespace portfolio {

namespace {
// A stand-in session has no library client to send through.
constexpr std::string_view kNoLibraryClient = "no library client in this session";
}  // namespace

// The sequence of the list decides between accounts of one type. With Future A, Stock B and Stock
// C, `stock` and `stock_or_futures` both give B, though A comes first, and `futures` gives A. With
// A alone, `stock` gives nothing and `stock_or_futures` gives A.
std::optional<Account> default_account(const std::vector<Account> &accounts, kind k) {
  auto first = [&](codec::AccountType t) -> std::optional<Account> {
    for (const Account &a : accounts) {
      if (a.account_type == t) return a;
    }
    return std::nullopt;
  };
  if (k == kind::futures) return first(codec::AccountType::Future);
  auto stock = first(codec::AccountType::Stock);
  // For `stock` an empty result is returned as well, which keeps that kind from falling through to
  // a futures account.
  if (stock || k == kind::stock) return stock;
  return first(codec::AccountType::Future);
}

// Nullopt means that `account` is set. One that was given is kept without a check against `k`;
// otherwise the session's default is written into it.
std::optional<failure> settle_account(ClientSession &s, std::optional<Account> &account,
                                      std::string_view method, kind k) {
  if (account) return std::nullopt;
  account = default_account(s.accounts(), k);
  if (account) return std::nullopt;
  if (k == kind::stock_or_futures) return failure(ClientText::NoDefaultStockOrFutures, method);
  return failure(ClientText::NoDefaultAccount, method, k == kind::stock ? "stock" : "futures");
}

// A null pointer and None both succeed and leave `out` empty, to be settled later.
bool account_or_none(PyObject *o, std::optional<Account> &out) {
  if (!o || o == Py_None) return true;
  // The optional is set before the object is read, so after a failure `out` may hold a blank
  // account and must not be used.
  return account_arg(o, out.emplace());
}

// Writes `why` only when it returns null. A null session gives the same error as one without a
// client.
std::shared_ptr<ApiClient> client_of(const SessionPtr &s, std::string_view method,
                                     ClientError &why) {
  std::shared_ptr<ApiClient> c = s ? s->api_client() : nullptr;
  if (!c) why = ClientError(ClientError::Response{std::string(method), std::string(kNoLibraryClient)});
  return c;
}

bool parse_account_args(const call_args &a, account_args &out) {
  return account_or_none(a["account"], out.account);
}

}  // namespace portfolio

PyObject *ListSettlementsCall::to_py(std::vector<SettlementLegacy> &r) {
  // Besides giving a clear error, this protects front() below, which is undefined on an empty
  // vector.
  if (r.empty()) return raise(ClientText::EmptySettlements);
  // The legacy endpoint answers with one record per account; the method
  // hands out the first and the others are dropped without a word.
  return settlement_legacy_into_py(std::move(r.front()));
}

bool ListProfitLossCall::parse(const call_args &a, Args &out) {
  // A `unit` of None, the documented default, goes on as null and not as an object to convert.
  return portfolio::account_or_none(a["account"], out.account) &&
         arg(a["begin_date"], "begin_date", out.begin_date) &&
         arg(a["end_date"], "end_date", out.end_date) && enum_arg(a["unit"] == Py_None ? nullptr : a["unit"], "unit", out.unit);
}

bool ListPositionsCall::parse(const call_args &a, Args &out) {
  return portfolio::account_or_none(a["account"], out.account) &&
         enum_arg(a["unit"] == Py_None ? nullptr : a["unit"], "unit", out.unit);
}

bool ListPositionDetailCall::parse(const call_args &a, Args &out) {
  return portfolio::account_or_none(a["account"], out.account) &&
         arg(a["detail_id"], "detail_id", out.detail_id);
}

bool ListProfitLossDetailCall::parse(const call_args &a, Args &out) {
  return portfolio::account_or_none(a["account"], out.account) &&
         arg(a["detail_id"], "detail_id", out.detail_id) &&
         enum_arg(a["unit"] == Py_None ? nullptr : a["unit"], "unit", out.unit);
}

bool ListProfitLossSummaryCall::parse(const call_args &a, Args &out) {
  return portfolio::account_or_none(a["account"], out.account) &&
         arg(a["begin_date"], "begin_date", out.begin_date) &&
         arg(a["end_date"], "end_date", out.end_date);
}

// The flag it sets is what answered_without_request and op look at later; resolve needs just that
// and ignores the returned total.
ProfitLossSummaryTotal ListProfitLossSummaryCall::simulated(Args &a) {
  VN_LOG_WARN(target, "Simulation not support list_profit_loss_summary yet");
  a.simulation = true;
  return {};
}

// The simulation test must come before settle_account, or a simulated session without accounts
// would fail. In that case `a.account` may stay empty.
std::optional<failure> ListProfitLossSummaryCall::resolve(ClientSession &s, Args &a) {
  std::shared_ptr<ApiClient> c = s.api_client();
  if (c && c->simulation()) {
    simulated(a);
    return std::nullopt;
  }
  return portfolio::settle_account(s, a.account, name, portfolio::kind::stock_or_futures);
}

}  // namespace velvona::py
