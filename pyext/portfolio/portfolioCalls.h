/*
 * Turns the portfolio queries into structs of static functions and texts, which method_table makes
 * into Python methods. A call goes through fixed steps: parse fills Args, resolve puts in an
 * account where none was given, op sends the request, and to_py or list_result converts the reply.
 * The sequence matters because the requests dereference the account without testing it. Queries
 * that take just an account get parse and op from account_query; those with dates, units or detail
 * ids write their own. on_client links op to the session and turns a missing library client into
 * an error result, for the order calls too.
 */
#pragma once
// The ten portfolio queries of both client classes, as descriptions
// (client/calls.h), and their block on each class.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/calls.h"
#include "client/listResult.h"
#include "client/session.h"
#include "errors/clientTexts.h"
#include "portfolio/portfolioOut.h"
#include "velvona/core/portfolio.h"

namespace velvona::py {

namespace portfolio {

// Which account a query takes when none is given: the first Stock one, the
// first Future one, or the first Stock one and else the first Future one.
enum class kind { stock, futures, stock_or_futures };

// Returns a copy, so the result does not depend on the list that was searched. Nullopt when no
// account fits.
std::optional<Account> default_account(const std::vector<Account> &accounts, kind k);
// Fills `account` when it is empty and returns a failure naming `method` when the session has none
// that fits. Nullopt is the good result here.
std::optional<failure> settle_account(ClientSession &s, std::optional<Account> &account,
                                      std::string_view method, kind k);
// `account`: None or an Account.
bool account_or_none(PyObject *o, std::optional<Account> &out);
// The library client of a session, or the failure of a stand-in one.
std::shared_ptr<ApiClient> client_of(const SessionPtr &s, std::string_view method,
                                     ClientError &why);

// What every query shares: its name, account kind and the worker's log
// label and target.
template <const char *Name, kind Kind, const char *Target> struct query {
  // The Python method name, the worker's log label and the name in account errors are one and the
  // same array, so they cannot drift apart.
  static constexpr const char *name = Name;
  static constexpr const char *label = Name;
  static constexpr const char *target = Target;
  // Works with any Args that has an optional `account`, which lets queries with further arguments
  // share it. A struct that declares its own resolve, as ListProfitLossSummaryCall does, hides
  // this one.
  template <class A> static std::optional<failure> resolve(ClientSession &s, A &a) {
    return settle_account(s, a.account, Name, Kind);
  }
};

// Runs `call(client, account)` on the session's library client.
template <class R, class F>
asio::awaitable<ApiResult<R>> on_client(SessionPtr s, std::string_view method, F call) {
  // ClientError gets a value here just so that the variable exists. client_of replaces it whenever
  // it returns null, so a Connect error never leaves through this path.
  ClientError why = ClientError(ClientError::Connect{});
  // The local pointer shares ownership of the client while the request is suspended. `call` gets a
  // bare reference, which could otherwise dangle if the session let its client go meanwhile.
  std::shared_ptr<ApiClient> c = client_of(s, method, why);
  // A missing client comes back as an ordinary error result and not as an exception, so callers
  // handle it like a failed request.
  if (!c) co_return why;
  co_return co_await call(*c);
}

// Named arrays and not literals in the structs, as they serve as `const char *` template
// arguments. Two queries look alike: "settlements" and "list_settlements" are separate methods
// with different replies.
inline constexpr char kListProfitLoss[] = "list_profit_loss";
inline constexpr char kSettlements[] = "settlements";
inline constexpr char kTradingLimits[] = "trading_limits";
inline constexpr char kAccountBalance[] = "account_balance";
inline constexpr char kListPositionDetail[] = "list_position_detail";
inline constexpr char kListSettlements[] = "list_settlements";
inline constexpr char kListPositions[] = "list_positions";
inline constexpr char kMargin[] = "margin";
inline constexpr char kListProfitLossSummary[] = "list_profit_loss_summary";
inline constexpr char kListProfitLossDetail[] = "list_profit_loss_detail";

// The log targets of the queries' workers.
inline constexpr char kListProfitLossTarget[] = "_core::api::portf::profit_loss";
inline constexpr char kSettlementsTarget[] = "_core::api::portf::settlements";
inline constexpr char kTradingLimitsTarget[] = "_core::api::portf::trading_limits";
inline constexpr char kAccountBalanceTarget[] = "_core::api::portf::account_balance";
inline constexpr char kListPositionDetailTarget[] = "_core::api::portf::position_detail";
inline constexpr char kListSettlementsTarget[] = "_core::api::portf::list_settlements";
inline constexpr char kListPositionsTarget[] = "_core::api::portf::positions";
inline constexpr char kMarginTarget[] = "_core::api::portf::margin";
inline constexpr char kListProfitLossSummaryTarget[] = "_core::api::portf::profit_loss_summary";
inline constexpr char kListProfitLossDetailTarget[] = "_core::api::portf::profit_loss_detail";

// The `account` argument alone (and the timeout).
struct account_args {
  // Empty after parse means that none was given. It must be filled by resolve before op runs.
  std::optional<Account> account;
  // Not set by parse_account_args, which reads the account alone.
  std::uint32_t timeout = 0;
};
// One function for the whole account_query family, so parsing is not repeated for each set of
// template arguments.
bool parse_account_args(const call_args &a, account_args &out);

// A query of one account on a topic its method names: Request(client,
// topic, account, timeout).
template <const char *Name, const char *Target, kind Kind, const char *BlockingDoc,
          const char *AsyncDoc, class R,
          asio::awaitable<ApiResult<R>> (*Request)(ApiClient &, std::string, Account,
                                                   std::uint32_t),
          const std::string_view &Topic>
struct account_query : query<Name, Kind, Target> {
  // Two texts because the signatures differ: the blocking method has a `cb` parameter and the
  // async one does not.
  static constexpr const char *blocking_doc = BlockingDoc;
  static constexpr const char *async_doc = AsyncDoc;
  using Args = account_args;
  // Only checks and copies. A missing account is not an error yet, since choosing one needs the
  // session.
  static bool parse(const call_args &a, Args &out) { return parse_account_args(a, out); }
  // `a` is taken by value and lives in the coroutine's frame, so the lambda's references to it
  // hold until the request has finished. The other op functions here depend on the same thing.
  static asio::awaitable<ApiResult<R>> op(SessionPtr s, Args a) {
    co_return co_await on_client<R>(s, Name, [&](ApiClient &c) {
      // Dereferences the account that resolve has settled. The topic is copied into a string of
      // its own because Request takes one by value.
      return Request(c, std::string(Topic), *a.account, a.timeout);
    });
  }
};

// The defaults in these texts are what help shows. They do nothing by themselves, so a changed
// default has to be changed here too, in both texts of the method.
inline constexpr char kAccountBalanceDoc[] =
    "account_balance($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kAccountBalanceAsyncDoc[] =
    "account_balance($self, account=None, timeout=5000)\n--\n\n";
inline constexpr char kMarginDoc[] = "margin($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kMarginAsyncDoc[] = "margin($self, account=None, timeout=5000)\n--\n\n";
inline constexpr char kTradingLimitsDoc[] =
    "trading_limits($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kTradingLimitsAsyncDoc[] =
    "trading_limits($self, account=None, timeout=5000)\n--\n\n";
inline constexpr char kSettlementsDoc[] =
    "settlements($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kSettlementsAsyncDoc[] =
    "settlements($self, account=None, timeout=5000)\n--\n\n";
inline constexpr char kListSettlementsDoc[] =
    "list_settlements($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kListSettlementsAsyncDoc[] =
    "list_settlements($self, account=None, timeout=5000)\n--\n\n";

}  // namespace portfolio

// Uses the first stock account by default. A session with futures accounts alone gets the
// NoDefaultAccount failure with "stock" in it, unless the caller names an account.
struct AccountBalanceCall
    : portfolio::account_query<portfolio::kAccountBalance, portfolio::kAccountBalanceTarget,
                               portfolio::kind::stock,
                               portfolio::kAccountBalanceDoc, portfolio::kAccountBalanceAsyncDoc,
                               AccountBalance, account_balance_request, kAccountBalanceTopic> {
  // Moves out of `r`, so the reply is spent after one conversion.
  static PyObject *to_py(AccountBalance &r) { return account_balance_into_py(std::move(r)); }
  // An object of default values, with nothing from a reply in it. Its zeros and blanks must not be
  // read as an account's balance.
  static PyObject *callback_result() { return account_balance_into_py({}); }
};

// Looks for a futures account, unlike the other queries built on account_query here. With only
// stock accounts and none given, settle_account fails with the method name "margin" and the word
// "futures".
struct MarginCall
    : portfolio::account_query<portfolio::kMargin, portfolio::kMarginTarget,
                               portfolio::kind::futures, portfolio::kMarginDoc,
                               portfolio::kMarginAsyncDoc, Margin, margin_request, kMarginTopic> {
  static PyObject *to_py(Margin &r) { return margin_into_py(std::move(r)); }
  // A Margin of default values, to be returned where no reply is at hand.
  static PyObject *callback_result() { return margin_into_py({}); }
};

// Nothing but the template arguments and the two conversions sets it apart from
// AccountBalanceCall: a stock account, its own topic and its own reply type.
struct TradingLimitsCall
    : portfolio::account_query<portfolio::kTradingLimits, portfolio::kTradingLimitsTarget,
                               portfolio::kind::stock,
                               portfolio::kTradingLimitsDoc, portfolio::kTradingLimitsAsyncDoc,
                               TradingLimits, trading_limits_request, kTradingLimitsTopic> {
  static PyObject *to_py(TradingLimits &r) { return trading_limits_into_py(std::move(r)); }
  static PyObject *callback_result() { return trading_limits_into_py({}); }
};

// Gives a list with one Settlement per entry of the reply. An empty reply is not singled out here,
// in contrast to ListSettlementsCall, whose to_py raises on it.
struct SettlementsCall
    : portfolio::account_query<portfolio::kSettlements, portfolio::kSettlementsTarget,
                               portfolio::kind::stock, portfolio::kSettlementsDoc,
                               portfolio::kSettlementsAsyncDoc, std::vector<Settlement>,
                               settlements_request, kSettlementsTopic>,
      list_result<Settlement, settlement_into_py> {
  // The other members come from the two bases: the request from account_query, the list conversion
  // from list_result.
  static constexpr char element[] = "settlements append error";
};

// In spite of its name it gives Python a single SettlementLegacy and not a list, although the
// library replies with a vector. That is why it has a to_py of its own and does not derive from
// list_result. An empty reply needs two answers: to_py raises, while nothing_to_deliver lets the
// callback path stop before to_py.
struct ListSettlementsCall
    : portfolio::account_query<portfolio::kListSettlements, portfolio::kListSettlementsTarget,
                               portfolio::kind::stock, portfolio::kListSettlementsDoc,
                               portfolio::kListSettlementsAsyncDoc, std::vector<SettlementLegacy>,
                               settlement_request, kSettlementTopic> {
  // The first record; the others are counted in a warning.
  static PyObject *to_py(std::vector<SettlementLegacy> &r);
  // An empty reply, which the blocking call refuses, gives cb nothing.
  static bool nothing_to_deliver(const std::vector<SettlementLegacy> &r) { return r.empty(); }
  // A single default object, of the same class that a reply would give.
  static PyObject *callback_result() { return settlement_legacy_into_py({}); }
};

// Takes stock or futures accounts and prefers stock when none is given. It cannot build on
// account_query, whose Request passes just a topic, an account and a timeout, and so has its own
// Args and op.
struct ListProfitLossCall
    : portfolio::query<portfolio::kListProfitLoss, portfolio::kind::stock_or_futures,
                       portfolio::kListProfitLossTarget>,
      list_result<ProfitLoss, profit_loss_into_py> {
  static constexpr char element[] = "Failed to append profit_loss";
  static constexpr char blocking_doc[] =
      "list_profit_loss($self, account=None, begin_date=\"\", end_date=\"\", unit=None, "
      "timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "list_profit_loss($self, account=None, begin_date=\"\", end_date=\"\", unit=None, "
      "timeout=5000)\n--\n\n";
  struct Args {
    std::optional<Account> account;
    // Both dates travel to the request as text; op neither compares them nor fills one in from the
    // other.
    std::string begin_date, end_date;
    // The unit that is sent unless parse puts another one here.
    Unit unit = Unit::Common;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  static asio::awaitable<ApiResult<std::vector<ProfitLoss>>> op(SessionPtr s, Args a) {
    // `name` is a constant of the query base, so the view that on_client takes stays valid across
    // the suspension.
    co_return co_await portfolio::on_client<std::vector<ProfitLoss>>(s, name, [&](ApiClient &c) {
      return profit_loss_request(c, *a.account, a.begin_date, a.end_date, a.unit, a.timeout);
    });
  }
};

// Like ListProfitLossCall without the dates. The reply becomes a list of Position objects.
struct ListPositionsCall
    : portfolio::query<portfolio::kListPositions, portfolio::kind::stock_or_futures,
                       portfolio::kListPositionsTarget>,
      list_result<Position, position_into_py> {
  static constexpr char element[] = "list_positions append error";
  static constexpr char blocking_doc[] =
      "list_positions($self, account=None, unit=None, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "list_positions($self, account=None, unit=None, timeout=5000)\n--\n\n";
  struct Args {
    // The member must keep this name and be optional, since query::resolve reaches for `a.account`
    // in whatever Args it gets.
    std::optional<Account> account;
    Unit unit = Unit::Common;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  static asio::awaitable<ApiResult<std::vector<Position>>> op(SessionPtr s, Args a) {
    co_return co_await portfolio::on_client<std::vector<Position>>(s, name, [&](ApiClient &c) {
      // The unit goes along with the request, so the reply is taken as it comes and not converted
      // here.
      return position_unit_request(c, *a.account, a.unit, a.timeout);
    });
  }
};

// Asks for the details behind one id. No unit is sent, in contrast to ListProfitLossDetailCall,
// which otherwise has the same arguments.
struct ListPositionDetailCall
    : portfolio::query<portfolio::kListPositionDetail, portfolio::kind::stock_or_futures,
                       portfolio::kListPositionDetailTarget>,
      list_result<PositionDetail, position_detail_into_py> {
  static constexpr char element[] = "list_position_detail append error";
  static constexpr char blocking_doc[] =
      "list_position_detail($self, account=None, detail_id=0, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "list_position_detail($self, account=None, detail_id=0, timeout=5000)\n--\n\n";
  struct Args {
    std::optional<Account> account;
    // Matches the documented default of 0. The value is not checked before sending, so a call
    // without an id goes out with 0.
    std::int32_t detail_id = 0;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  static asio::awaitable<ApiResult<std::vector<PositionDetail>>> op(SessionPtr s, Args a) {
    co_return co_await portfolio::on_client<std::vector<PositionDetail>>(
        s, name, [&](ApiClient &c) {
          return position_detail_request(c, *a.account, a.detail_id, a.timeout);
        });
  }
};

// The profit and loss counterpart of ListPositionDetailCall, with a unit added. Account, id and
// unit are read in that sequence, and the first bad one ends parsing.
struct ListProfitLossDetailCall
    : portfolio::query<portfolio::kListProfitLossDetail, portfolio::kind::stock_or_futures,
                       portfolio::kListProfitLossDetailTarget>,
      list_result<ProfitDetail, profit_detail_into_py> {
  static constexpr char element[] = "Failed to append profit_detail";
  static constexpr char blocking_doc[] =
      "list_profit_loss_detail($self, account=None, detail_id=0, unit=None, timeout=5000, "
      "cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "list_profit_loss_detail($self, account=None, detail_id=0, unit=None, timeout=5000)\n--\n\n";
  struct Args {
    std::optional<Account> account;
    std::int32_t detail_id = 0;
    Unit unit = Unit::Common;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  static asio::awaitable<ApiResult<std::vector<ProfitDetail>>> op(SessionPtr s, Args a) {
    co_return co_await portfolio::on_client<std::vector<ProfitDetail>>(
        s, name, [&](ApiClient &c) {
          // Arguments go by position, and the id and the timeout are both integers, so swapping
          // them would compile.
          return profit_loss_detail_request(c, *a.account, a.detail_id, a.unit, a.timeout);
        });
  }
};

// The one query that can be answered without a request. In simulation mode resolve sets a flag in
// Args, and the later steps look at the flag and not at the client. The reply is a single object
// with its own to_py, not a list.
struct ListProfitLossSummaryCall
    : portfolio::query<portfolio::kListProfitLossSummary, portfolio::kind::stock_or_futures,
                       portfolio::kListProfitLossSummaryTarget> {
  static constexpr char blocking_doc[] =
      "list_profit_loss_summary($self, account=None, begin_date=\"\", end_date=\"\", "
      "timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "list_profit_loss_summary($self, account=None, begin_date=\"\", end_date=\"\", "
      "timeout=5000)\n--\n\n";
  static constexpr char element[] = "Failed to build summary total";
  // The struct has to_py and callback_result but no step that fills an existing object, so a later
  // reply can reach the caller only through a callback.
  static constexpr char no_callback_warning[] =
      "list_profit_loss_summary: timeout=0 without callback; the returned placeholder cannot be "
      "updated in-place";
  struct Args {
    std::optional<Account> account;
    std::string begin_date, end_date;
    std::uint32_t timeout = 0;
    // Set by simulated() alone; parse leaves it false.
    bool simulation = false;  // answered here, empty, without a request
  };
  static bool parse(const call_args &a, Args &out);
  // In simulation mode no account is needed: nothing is sent, in any mode.
  static std::optional<failure> resolve(ClientSession &s, Args &a);
  // Meaningful only after resolve or simulated has run. Asked earlier, it is false even in
  // simulation mode.
  static bool answered_without_request(const Args &a) { return a.simulation; }
  // VelvonaAsync in simulation mode, also before login.
  static ProfitLossSummaryTotal simulated(Args &a);
  static asio::awaitable<ApiResult<ProfitLossSummaryTotal>> op(SessionPtr s, Args a) {
    // Has to stay ahead of the request: in simulation mode resolve skips the choice of an account,
    // and `*a.account` below would dereference an empty optional.
    if (a.simulation) co_return ProfitLossSummaryTotal{};
    co_return co_await portfolio::on_client<ProfitLossSummaryTotal>(s, name, [&](ApiClient &c) {
      // The account and both dates travel in one ProfitLossSumIn, unlike the separate parameters
      // of profit_loss_request, and the topic is named here because there is no account_query to
      // supply it.
      return profitloss_sum_request(c, std::string(kProfitLossSumTopic),
                                    ProfitLossSumIn{*a.account, a.begin_date, a.end_date},
                                    a.timeout);
    });
  }
  // Moves the total out of `r`, so `r` must not be converted a second time.
  static PyObject *to_py(ProfitLossSummaryTotal &r) {
    return profit_loss_summary_total_into_py(std::move(r));
  }
  // A default total, equal to what simulation mode answers with, so the two cannot be told apart
  // by their contents.
  static PyObject *callback_result() { return profit_loss_summary_total_into_py({}); }
};

// The portfolio block of class C.
template <class C>
inline method_block portfolio_block{
    .methods = method_table<C, ListProfitLossCall, SettlementsCall, TradingLimitsCall,
                            AccountBalanceCall, ListPositionDetailCall, ListSettlementsCall,
                            ListPositionsCall, MarginCall, ListProfitLossSummaryCall,
                            ListProfitLossDetailCall>,
};

}  // namespace velvona::py
