/*
 * Describes the order methods as structs of static functions and texts, from which method_table
 * builds the Python methods. Where a method takes arguments, parse copies them into Args; op then
 * sends a request, or reads a snapshot, through the session's library client. Calls for one trade
 * also have a holder, built from the parsed contract and filled from the reply, while the status
 * and listing calls give lists. Library trades pass through trade_to_py, fill_trade or their combo
 * twins, which strip the account and signature before Python sees them. Some op functions
 * dereference an optional account, so parse, and resolve where there is one, must have succeeded
 * first.
 */
#pragma once
// The order methods of both client classes, as descriptions
// (client/calls.h), and their block on each class.
//
// The blocking class hands back an object it makes before anything is
// sent: a placeholder trade (the given contract, an empty order, status
// Inactive) or an empty list, filled in place from the reply. In callback
// mode a failed request turns a placeholder's status to Failed, so that it
// never reads as an order still on its way.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/calls.h"
#include "client/listResult.h"
#include "client/session.h"
#include "portfolio/portfolioCalls.h"
#include "velvona/core/orderDealRecords.h"
#include "velvona/core/orders.h"

namespace velvona::py {

namespace orders {

// A library trade as Python sees it: without the account and signature
// that the library keeps with its cached copy.
PyObject *trade_to_py(Trade t);
PyObject *combo_trade_to_py(ComboTrade t);

// Placeholders and their filling (lock held).
PyObject *placeholder_trade(const BaseContract &contract);
PyObject *placeholder_combo_trade(const ComboContract &contract);
// False means that the holder is borrowed elsewhere: it keeps its old contents and a Python error
// is set. `t` itself is not changed.
bool fill_trade(PyObject *holder, Trade &t);
// One order or deal record as the (OrderState, OrderEventDict) pair the
// order callback receives for the same event.
PyObject *order_deal_record_into_py(OrderEventItem record);
bool fill_combo_trade(PyObject *holder, ComboTrade &t);
// Does its best without reporting: when the holder is borrowed elsewhere, the status stays as it
// was and no Python error is left behind.
void mark_trade_failed(PyObject *holder);
void mark_combo_trade_failed(PyObject *holder);

// A `trade` argument: its order id and contract, copied.
bool trade_arg(PyObject *o, std::string &id, BaseContract &contract);
// Both outputs are set only after the object has proved to be of the right class and free to read,
// so on failure they keep their old values.
bool combo_trade_arg(PyObject *o, std::string &id, ComboContract &contract);

// Goes through the portfolio version, so an order call in a session without a library client fails
// with the same error result as a portfolio query. `method` is a view and must outlive the
// awaiting; the calls below pass constants.
template <class R, class F>
asio::awaitable<ApiResult<R>> on_client(SessionPtr s, std::string_view method, F call) {
  co_return co_await portfolio::on_client<R>(std::move(s), method, std::move(call));
}

// What the one-trade methods share: the placeholder and its filling.
struct trade_result {
  // Leaves `t` intact, whereas to_py below moves out of it. Code that needs both has to fill
  // first.
  static bool fill(PyObject *h, Trade &t) { return fill_trade(h, t); }
  static void worker_failed(PyObject *h) { mark_trade_failed(h); }
  // Spends `t`: after this call its contents are moved away.
  static PyObject *to_py(Trade &t) { return trade_to_py(std::move(t)); }
};
// The same three steps for combo trades. The two structs stay apart because the holders are of
// different Python classes, each checked against its own spec.
struct combo_trade_result {
  static bool fill(PyObject *h, ComboTrade &t) { return fill_combo_trade(h, t); }
  static void worker_failed(PyObject *h) { mark_combo_trade_failed(h); }
  static PyObject *to_py(ComboTrade &t) { return combo_trade_to_py(std::move(t)); }
};

inline constexpr char kPlaceOrder[] = "place_order";
inline constexpr char kCancelOrder[] = "cancel_order";
inline constexpr char kUpdateOrder[] = "update_order";
inline constexpr char kUpdateStatus[] = "update_status";
inline constexpr char kListTrades[] = "list_trades";
inline constexpr char kPlaceComboOrder[] = "place_comboorder";
inline constexpr char kCancelComboOrder[] = "cancel_comboorder";
inline constexpr char kUpdateComboStatus[] = "update_combostatus";
inline constexpr char kListComboTrades[] = "list_combotrades";
// The four texts for order_deal_records are named arrays out here, not members of its struct,
// because account_query takes them as `const char *` template arguments, and those may not point
// at string literals.
inline constexpr char kOrderDealRecords[] = "order_deal_records";
inline constexpr char kOrderDealRecordsTarget[] = "_core::api::order::order_deal_records";
// CPython reads the signature shown by help and inspect out of this text. It needs the method's
// own name right before the bracket, and the closing bracket followed by `--` and a blank line;
// otherwise the whole text is shown as plain documentation. The same holds for the other doc texts
// here.
inline constexpr char kOrderDealRecordsDoc[] =
    "order_deal_records($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kOrderDealRecordsAsyncDoc[] =
    "order_deal_records($self, account=None, timeout=5000)\n--\n\n";

}  // namespace orders

// Serves stock and futures orders under one Python name. The split happens twice after parsing, in
// context and in op, and both go by the alternative that parse stored.
struct PlaceOrderCall : orders::trade_result {
  static constexpr const char *name = orders::kPlaceOrder;
  static constexpr char label[] = "Place order";
  static constexpr char target[] = "_core::api::order::place";
  static constexpr char blocking_doc[] =
      "place_order($self, contract, order, timeout=30000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "place_order($self, contract, order, timeout=30000)\n--\n\n";
  struct Args {
    BaseContract contract;
    // The sequence of the types matters: context takes index 0 for a stock order. Before parse has
    // run, the variant holds a default StockOrder, so its index means nothing yet.
    std::variant<StockOrder, FuturesOrder> order;
    // The 0 is only a starting value and parse does not touch it. The default that Python callers
    // see is the 30000 in the doc texts.
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  // The blocking class always gets "place_order". Otherwise a StockOrder, index 0, gives
  // "place_stock_order" and a FuturesOrder, index 1, gives "place_futures_order". The results view
  // constants, so they stay valid after the call.
  static std::string_view context(const Args &a, bool blocking) {
    if (blocking) return name;
    return a.order.index() == 0 ? "place_stock_order" : "place_futures_order";
  }
  // Needs the contract from parse. The arguments are only read, as op still has to send them.
  static PyObject *holder(const Args &a) { return orders::placeholder_trade(a.contract); }
  static asio::awaitable<ApiResult<Trade>> op(SessionPtr s, Args a) {
    // The lambda captures by reference, which holds because `a` is a by-value parameter living in
    // this coroutine's frame until the awaited request ends. With a reference parameter it could
    // dangle after the first suspension.
    co_return co_await orders::on_client<Trade>(s, name, [&](ApiClient &c) {
      if (auto *stock = std::get_if<StockOrder>(&a.order)) {
        return place_stock_order_request(c, a.contract, *stock, a.timeout);
      }
      // std::get would throw on a StockOrder, but the branch above has already returned for that
      // one.
      return place_futures_order_request(c, a.contract, std::get<FuturesOrder>(a.order), a.timeout);
    });
  }
};

// Cancels by order id alone. The contract is copied from the trade just to dress the placeholder,
// so that it shows what was cancelled before the reply is in.
struct CancelOrderCall : orders::trade_result {
  static constexpr const char *name = orders::kCancelOrder;
  static constexpr char label[] = "Cancel order";
  static constexpr char target[] = "_core::api::order::cancel";
  static constexpr char blocking_doc[] = "cancel_order($self, trade, timeout=30000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "cancel_order($self, trade, timeout=30000)\n--\n\n";
  struct Args {
    std::string id;
    BaseContract contract;
    std::uint32_t timeout = 0;
  };
  // The id and contract are copied out of the Python trade here, so op needs no access to that
  // object later.
  static bool parse(const call_args &a, Args &out) {
    return orders::trade_arg(a["trade"], out.id, out.contract);
  }
  static PyObject *holder(const Args &a) { return orders::placeholder_trade(a.contract); }
  static asio::awaitable<ApiResult<Trade>> op(SessionPtr s, Args a) {
    co_return co_await orders::on_client<Trade>(
        s, name, [&](ApiClient &c) { return cancel_order_request(c, a.id, a.timeout); });
  }
};

// Changes the price, the quantity or both of an existing order, found by its id. A call with
// neither is not refused here and goes out as it is.
struct UpdateOrderCall : orders::trade_result {
  static constexpr const char *name = orders::kUpdateOrder;
  static constexpr char label[] = "Update order";
  static constexpr char target[] = "_core::api::order::update";
  static constexpr char blocking_doc[] =
      "update_order($self, trade, price=None, qty=None, timeout=30000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "update_order($self, trade, price=None, qty=None, timeout=30000)\n--\n\n";
  struct Args {
    std::string id;
    BaseContract contract;
    // Optional, so that a price left out stays distinct from a price of 0; op hands both optionals
    // on without filling them in.
    std::optional<double> price;
    std::optional<std::int32_t> qty;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out) {
    // Stops at the first bad argument: with a bad trade and a bad price, the error is about the
    // trade.
    return orders::trade_arg(a["trade"], out.id, out.contract) &&
           arg(a["price"], "price", out.price) && arg(a["qty"], "qty", out.qty);
  }
  static PyObject *holder(const Args &a) { return orders::placeholder_trade(a.contract); }
  static asio::awaitable<ApiResult<Trade>> op(SessionPtr s, Args a) {
    co_return co_await orders::on_client<Trade>(s, name, [&](ApiClient &c) {
      return update_order_request(c, a.id, a.price, a.qty, a.timeout);
    });
  }
};

// Asks about one trade or about a whole account. The reply is a list of trades either way, so
// asking for one trade still gives Python a list.
struct UpdateStatusCall : list_result<Trade, orders::trade_to_py> {
  static constexpr const char *name = orders::kUpdateStatus;
  static constexpr char element[] = "Failed to append trade";
  static constexpr char label[] = "Update status";
  static constexpr char target[] = "_core::api::order::status";
  static constexpr char blocking_doc[] =
      "update_status($self, account=None, *, trade=None, timeout=30000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "update_status($self, account=None, *, trade=None, timeout=30000)\n--\n\n";
  struct Args {
    // After a successful parse exactly one of `account` and `id` is set.
    std::optional<Account> account;
    std::optional<std::string> id;  // of the one trade asked about
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  static asio::awaitable<ApiResult<std::vector<Trade>>> op(SessionPtr s, Args a) {
    co_return co_await orders::on_client<std::vector<Trade>>(s, name, [&](ApiClient &c) {
      // The id is tested first, and an empty one proves that the account is there, since parse
      // refuses a call with neither. Were that check dropped, the next line would dereference an
      // empty optional.
      if (a.id) return update_trade_status_request(c, *a.id, a.timeout);
      return update_status_request(c, *a.account, a.timeout);
    });
  }
};

// Hands out the trades that the library client already holds, without a request. Hence no
// arguments, no timeout and no placeholder, and one doc text instead of two. To refresh the trades
// first, a caller uses update_status.
struct ListTradesCall {
  static constexpr const char *name = orders::kListTrades;
  static constexpr char doc[] = "list_trades($self)\n--\n\n";
  struct Args {};
  static asio::awaitable<ApiResult<std::vector<Trade>>> op(SessionPtr s, Args) {
    co_return co_await orders::on_client<std::vector<Trade>>(
        s, name, [](ApiClient &c) -> asio::awaitable<ApiResult<std::vector<Trade>>> {
          co_return snapshot_trades(c);
        });
  }
  // Calls list_result's conversion instead of inheriting it, so the struct takes over this one
  // step and nothing else.
  static PyObject *to_py(std::vector<Trade> &r) {
    return list_result<Trade, orders::trade_to_py>::to_py(r);
  }
};

// Works like PlaceOrderCall, but with a ComboContract and one kind of order, so op has no request
// to choose. Its documented timeout is 5000, against 30000 for a plain order.
struct PlaceComboOrderCall : orders::combo_trade_result {
  static constexpr const char *name = orders::kPlaceComboOrder;
  static constexpr char label[] = "Place comboorder";
  static constexpr char target[] = "_core::api::order::combo_place";
  static constexpr char blocking_doc[] =
      "place_comboorder($self, combo_contract, order, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "place_comboorder($self, combo_contract, order, timeout=5000)\n--\n\n";
  struct Args {
    ComboContract contract;
    // A plain FuturesOrder and no variant: parse reads `order` as that class alone.
    FuturesOrder order;
    std::uint32_t timeout = 0;
  };
  static bool parse(const call_args &a, Args &out);
  static PyObject *holder(const Args &a) { return orders::placeholder_combo_trade(a.contract); }
  static asio::awaitable<ApiResult<ComboTrade>> op(SessionPtr s, Args a) {
    co_return co_await orders::on_client<ComboTrade>(s, name, [&](ApiClient &c) {
      return place_comboorder_request(c, a.contract, a.order, a.timeout);
    });
  }
};

// Sends only the order id; the combo contract goes into the placeholder.
struct CancelComboOrderCall : orders::combo_trade_result {
  static constexpr const char *name = orders::kCancelComboOrder;
  static constexpr char label[] = "Cancel comboorder";
  static constexpr char target[] = "_core::api::order::combo_cancel";
  static constexpr char blocking_doc[] =
      "cancel_comboorder($self, combo_trade, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "cancel_comboorder($self, combo_trade, timeout=5000)\n--\n\n";
  struct Args {
    std::string id;
    ComboContract contract;
    std::uint32_t timeout = 0;
  };
  // A plain Trade is refused here, as combo_trade_arg checks for the ComboTrade class.
  static bool parse(const call_args &a, Args &out) {
    return orders::combo_trade_arg(a["combo_trade"], out.id, out.contract);
  }
  static PyObject *holder(const Args &a) { return orders::placeholder_combo_trade(a.contract); }
  static asio::awaitable<ApiResult<ComboTrade>> op(SessionPtr s, Args a) {
    co_return co_await orders::on_client<ComboTrade>(
        s, name, [&](ApiClient &c) { return cancel_comboorder_request(c, a.id, a.timeout); });
  }
};

// Unlike UpdateStatusCall it takes no trade, and a missing account is no error in parse: resolve
// looks for a futures account in the session and fails the call when there is none.
struct UpdateComboStatusCall : list_result<ComboTrade, orders::combo_trade_to_py> {
  static constexpr const char *name = orders::kUpdateComboStatus;
  static constexpr char element[] = "Failed to append combo trade";
  static constexpr char label[] = "Update combostatus";
  static constexpr char target[] = "_core::api::order::combo_status";
  static constexpr char blocking_doc[] =
      "update_combostatus($self, account=None, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] = "update_combostatus($self, account=None, timeout=5000)\n--\n\n";
  struct Args {
    std::optional<Account> account;
    std::uint32_t timeout = 0;
  };
  // None leaves `account` empty and still succeeds, which is how resolve knows that it has to
  // choose.
  static bool parse(const call_args &a, Args &out) {
    return portfolio::account_or_none(a["account"], out.account);
  }
  // The session's first futures account by default; a given account is
  // sent as it is, whatever its kind.
  static std::optional<failure> resolve(ClientSession &s, Args &a);
  static asio::awaitable<ApiResult<std::vector<ComboTrade>>> op(SessionPtr s, Args a) {
    co_return co_await orders::on_client<std::vector<ComboTrade>>(s, name, [&](ApiClient &c) {
      // The account is certain to be set only after resolve has returned nullopt.
      return update_combostatus_request(c, *a.account, a.timeout);
    });
  }
};

// The combo twin of ListTradesCall: a snapshot from the client with nothing sent, converted by the
// same scrubbing function that update_combostatus uses.
struct ListComboTradesCall {
  static constexpr const char *name = orders::kListComboTrades;
  static constexpr char doc[] = "list_combotrades($self)\n--\n\n";
  struct Args {};
  static asio::awaitable<ApiResult<std::vector<ComboTrade>>> op(SessionPtr s, Args) {
    co_return co_await orders::on_client<std::vector<ComboTrade>>(
        s, name, [](ApiClient &c) -> asio::awaitable<ApiResult<std::vector<ComboTrade>>> {
          co_return snapshot_combo_trades(c);
        });
  }
  static PyObject *to_py(std::vector<ComboTrade> &r) {
    return list_result<ComboTrade, orders::combo_trade_to_py>::to_py(r);
  }
};

// The first stock account when none is given; a list of pairs, filled in
// place by Velvona.
struct OrderDealRecordsCall
    : portfolio::account_query<orders::kOrderDealRecords, orders::kOrderDealRecordsTarget,
                               portfolio::kind::stock, orders::kOrderDealRecordsDoc,
                               orders::kOrderDealRecordsAsyncDoc, std::vector<OrderEventItem>,
                               order_deal_records_request, kOrderDealRecordsTopic>,
      list_result<OrderEventItem, orders::order_deal_record_into_py> {
  // The one member of its own. Arguments, account choice and request come from account_query, and
  // the conversion of the records from list_result.
  static constexpr char element[] = "Failed to append record";
};

// The order block of class C.
template <class C>
inline method_block order_block{
    .methods = method_table<C, PlaceOrderCall, CancelOrderCall, UpdateOrderCall, UpdateStatusCall,
                            ListTradesCall, PlaceComboOrderCall, CancelComboOrderCall,
                            UpdateComboStatusCall, ListComboTradesCall, OrderDealRecordsCall>,
};

}  // namespace velvona::py
