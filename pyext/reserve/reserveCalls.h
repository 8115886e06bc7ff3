#pragma once
// The five reservation and earmarking methods of both client classes, as
// descriptions (client/calls.h), and their block on each class. Without
// `account` each takes the session's first Stock account.
//
// A share that is not positive and a price that is not a finite number are
// refused with VelvonaValueError while the arguments are read, before
// anything is signed or sent. In callback mode without `cb` the two orders
// still log their reply's status and info at INFO, so that a reservation
// that took effect is never invisible.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "client/calls.h"
#include "client/session.h"
#include "portfolio/portfolioCalls.h"
#include "reserve/reserveOut.h"
#include "velvona/core/reserve.h"

namespace velvona::py {

namespace reserve {

inline constexpr char kReserveStock[] = "reserve_stock";
inline constexpr char kReserveEarmarking[] = "reserve_earmarking";
inline constexpr char kEarmarkingDetail[] = "earmarking_detail";
inline constexpr char kStockReserveDetail[] = "stock_reserve_detail";
inline constexpr char kStockReserveSummary[] = "stock_reserve_summary";

// A description's name, its worker's log label and target, and the
// default (Stock) account.
template <const char *Name, const char *Target>
struct reserve_query : portfolio::query<Name, portfolio::kind::stock, Target> {};

inline constexpr char kReserveStockTarget[] = "_core::api::reserve::reserve_stock";
inline constexpr char kReserveEarmarkingTarget[] = "_core::api::reserve::reserve_earmarking";
inline constexpr char kEarmarkingDetailTarget[] = "_core::api::reserve::earmarking_detail";
inline constexpr char kStockReserveDetailTarget[] = "_core::api::reserve::detail";
inline constexpr char kStockReserveSummaryTarget[] = "_core::api::reserve::summary";

// The arguments of the two orders; `price` only for the earmarking.
struct order_args {
  BaseContract contract;
  std::int32_t share = 0;
  double price = 0;
  std::optional<Account> account;
  std::uint32_t timeout = 0;
};
// contract, share (positive), price (finite) when `with_price`, account.
bool parse_order_args(const call_args &a, order_args &out, const char *method, bool with_price);

// The INFO line of an order's reply that no callback receives.

// A listing of one account: Request(client, account, timeout) answers R,
// which Into turns into its class.
template <const char *Name, const char *Target, const char *BlockingDoc, const char *AsyncDoc,
          class R, asio::awaitable<ApiResult<R>> (*Request)(ApiClient &, Account, std::uint32_t),
          PyObject *(*Into)(R)>
struct listing : reserve_query<Name, Target> {
  static constexpr const char *blocking_doc = BlockingDoc;
  static constexpr const char *async_doc = AsyncDoc;
  using Args = portfolio::account_args;
  static bool parse(const call_args &a, Args &out) { return portfolio::parse_account_args(a, out); }
  static asio::awaitable<ApiResult<R>> op(SessionPtr s, Args a) {
    co_return co_await portfolio::on_client<R>(
        s, Name, [&](ApiClient &c) { return Request(c, *a.account, a.timeout); });
  }
  static PyObject *to_py(R &r) { return Into(std::move(r)); }
  // Callback mode's immediate result: no stocks, the request's account.
  static PyObject *callback_result(const Args &a) { return Into(R{{}, *a.account}); }
};

inline constexpr char kEarmarkingDetailDoc[] =
    "earmarking_detail($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kEarmarkingDetailAsyncDoc[] =
    "earmarking_detail($self, account=None, timeout=5000)\n--\n\n";
inline constexpr char kStockReserveDetailDoc[] =
    "stock_reserve_detail($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kStockReserveDetailAsyncDoc[] =
    "stock_reserve_detail($self, account=None, timeout=5000)\n--\n\n";
inline constexpr char kStockReserveSummaryDoc[] =
    "stock_reserve_summary($self, account=None, timeout=5000, cb=None)\n--\n\n";
inline constexpr char kStockReserveSummaryAsyncDoc[] =
    "stock_reserve_summary($self, account=None, timeout=5000)\n--\n\n";

}  // namespace reserve

struct ReserveStockCall : reserve::reserve_query<reserve::kReserveStock, reserve::kReserveStockTarget> {
  static constexpr char blocking_doc[] =
      "reserve_stock($self, contract, share, account=None, timeout=5000, cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "reserve_stock($self, contract, share, account=None, timeout=5000)\n--\n\n";
  using Args = reserve::order_args;
  static bool parse(const call_args &a, Args &out) {
    return reserve::parse_order_args(a, out, name, false);
  }
  static asio::awaitable<ApiResult<ReserveOrderResp>> op(SessionPtr s, Args a) {
    co_return co_await portfolio::on_client<ReserveOrderResp>(s, name, [&](ApiClient &c) {
      return reserve_stock_request(c, *a.account, a.contract, a.share, a.timeout);
    });
  }
  static PyObject *to_py(ReserveOrderResp &r) { return reserve_order_resp_into_py(std::move(r)); }
  // The order echoed, not yet taken effect.
  static PyObject *callback_result(const Args &a) {
    return reserve_order_resp_into_py({a.contract, *a.account, a.share, false, {}});
  }
};

struct ReserveEarmarkingCall
    : reserve::reserve_query<reserve::kReserveEarmarking, reserve::kReserveEarmarkingTarget> {
  static constexpr char blocking_doc[] =
      "reserve_earmarking($self, contract, share, price, account=None, timeout=5000, "
      "cb=None)\n--\n\n";
  static constexpr char async_doc[] =
      "reserve_earmarking($self, contract, share, price, account=None, timeout=5000)\n--\n\n";
  using Args = reserve::order_args;
  static bool parse(const call_args &a, Args &out) {
    return reserve::parse_order_args(a, out, name, true);
  }
  static asio::awaitable<ApiResult<EarmarkingOrderResp>> op(SessionPtr s, Args a) {
    co_return co_await portfolio::on_client<EarmarkingOrderResp>(s, name, [&](ApiClient &c) {
      return reserve_earmarking_request(c, *a.account, a.contract, a.share, a.price, a.timeout);
    });
  }
  static PyObject *to_py(EarmarkingOrderResp &r) {
    return earmarking_order_resp_into_py(std::move(r));
  }
  static PyObject *callback_result(const Args &a) {
    return earmarking_order_resp_into_py({a.contract, *a.account, a.share, a.price, false, {}});
  }
};

using EarmarkingDetailCall =
    reserve::listing<reserve::kEarmarkingDetail, reserve::kEarmarkingDetailTarget,
                     reserve::kEarmarkingDetailDoc, reserve::kEarmarkingDetailAsyncDoc,
                     EarmarkStocksDetail, earmarking_detail_request, earmark_stocks_detail_into_py>;
using StockReserveDetailCall =
    reserve::listing<reserve::kStockReserveDetail, reserve::kStockReserveDetailTarget,
                     reserve::kStockReserveDetailDoc, reserve::kStockReserveDetailAsyncDoc,
                     ReserveStocksDetail, stock_reserve_detail_request,
                     reserve_stocks_detail_into_py>;
using StockReserveSummaryCall =
    reserve::listing<reserve::kStockReserveSummary, reserve::kStockReserveSummaryTarget,
                     reserve::kStockReserveSummaryDoc, reserve::kStockReserveSummaryAsyncDoc,
                     ReserveStocksSummary, stock_reserve_summary_request,
                     reserve_stocks_summary_into_py>;

// The reservation block of class C.
template <class C>
inline method_block reserve_block{
    .methods = method_table<C, ReserveStockCall, EarmarkingDetailCall, ReserveEarmarkingCall,
                            StockReserveDetailCall, StockReserveSummaryCall>,
};

}  // namespace velvona::py
