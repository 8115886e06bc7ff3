#pragma once
// Orders as the caller states them, and what became of them: the order
// result, its status, a trade (contract, result, status) and one fill.

#include <cstdint>
#include <optional>
#include <string>

#include "velvona/codec/wireEnums.h"
#include "velvona/types/account.h"
#include "velvona/types/contract.h"

namespace velvona {

struct StockOrder {
  codec::Action action = codec::Action::Buy;
  double price = 0;
  std::int32_t quantity = 0;
  codec::StockPriceType price_type = codec::StockPriceType::LMT;
  codec::OrderType order_type = codec::OrderType::ROD;
  std::optional<codec::StockOrderLot> order_lot;
  std::optional<codec::StockOrderCond> order_cond;
  std::optional<bool> daytrade_short;
  std::optional<std::string> custom_field;
  // Set by the library when it sends the order: the account it goes
  // through and the certificate signature made for that account.
  std::optional<Account> account;
  std::string ca;
};

struct FuturesOrder {
  codec::Action action = codec::Action::Buy;
  double price = 0;
  std::int32_t quantity = 0;
  codec::FuturesPriceType price_type = codec::FuturesPriceType::LMT;
  codec::OrderType order_type = codec::OrderType::ROD;
  std::optional<codec::FuturesOCType> octype;
  std::optional<std::string> custom_field;
  std::optional<Account> account;
  std::string ca;
};

// The order as the broker accepted it; the library's record also holds the
// account and the certificate signature, which stay with the library.
struct OrderResult {
  std::string id;
  std::string seqno;
  std::string ordno;
  codec::Action action = codec::Action::Buy;
  double price = 0;
  std::int32_t quantity = 0;
  std::optional<codec::OrderType> order_type;
  std::optional<codec::PriceType> price_type;
  std::optional<std::string> custom_field;
  std::optional<Account> account;
  std::string ca;  // the signature the order was sent with; empty when unknown
};

struct OrderStatusInfo {
  std::string id;
  codec::Status status = codec::Status::Inactive;
  std::optional<std::string> status_code;
  std::optional<std::string> order_datetime;  // as the broker sent it
  std::optional<std::string> msg;
  std::optional<std::string> modified_time;
  std::optional<double> modified_price;
  std::optional<std::int32_t> order_quantity;
  std::optional<std::int32_t> deal_quantity;
  std::optional<std::int32_t> cancel_quantity;
};

struct Trade {
  BaseContract contract;
  OrderResult order;
  OrderStatusInfo status;
};

struct Deal {
  std::string seq;
  double price = 0;
  std::int32_t quantity = 0;
  double ts = 0;
};

std::string format_stock_order(const StockOrder &o);
std::string format_futures_order(const FuturesOrder &o);
// "Order(id='..', action=<Action.Buy: 'Buy'>, price=580, quantity=2, ...)".
std::string format_order_repr(const OrderResult &o);
// "OrderStatus(id='..', status=<OrderStatus.Submitted: 'Submitted'>, ...)".
std::string format_order_status_repr(const OrderStatusInfo &s);
std::string format_trade(const Trade &t);
std::string format_deal(const Deal &d);

}  // namespace velvona
