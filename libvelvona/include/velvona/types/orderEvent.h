/*
 * Plain value records for what an order notification carries, gathered into one variant so that a
 * single type can pass through code handling stock and futures events alike. An order event is
 * built from four parts (operation, order, status, contract), while a deal event is one flat
 * record that repeats the contract and account fields it needs. Readers get the kind from
 * order_state_of and then take the matching alternative; the format functions turn an event or one
 * of its parts into text. Members start at fixed defaults and none is optional, so a field nobody
 * filled in looks the same as one that was sent with the default value.
 */
#pragma once
// Order and deal notifications, one of four kinds. The kind order is the
// order of the OrderState variants, so `index()` of the variant is the state.

#include <cstdint>
#include <string>
#include <variant>

#include "velvona/codec/wireEnums.h"
#include "velvona/enums.h"
#include "velvona/types/account.h"

namespace velvona {

struct OperationResponse {
  codec::OpType op_type = codec::OpType::New;
  std::string op_code;
  std::string op_msg;
};

struct StockEventContract {
  Exchange exchange = Exchange::TSE;
  std::string code;
  // An event without one names an index: the enumeration's first variant.
  SecurityType security_type = SecurityType::IND;
  std::string symbol;
  std::string name;
  std::string currency;
};

struct FuturesEventContract {
  SecurityType security_type = SecurityType::FUT;
  std::string code;
  std::string exchange;  // as the event carries it, not an enumeration
  std::string delivery_month;
  std::string full_code;
  std::string delivery_date;
  double strike_price = 0;
  // Future is the value for a contract that is not an option; it goes with a strike_price of 0.
  codec::CallPut option_right = codec::CallPut::Future;
};

// Shared by stock and futures order events, so a change here reaches both. Unlike OrderStatusInfo,
// the numbers are not optional: a modified_price of 0 does not tell whether a price was given.
struct EventOrderStatus {
  std::string id;
  double exchange_ts = 0;
  double modified_price = 0;
  std::int32_t cancel_quantity = 0;
  std::int32_t order_quantity = 0;
  std::string web_id;
};

struct StockOrderDetail {
  std::string id;
  std::string seqno;
  std::string ordno;
  Account account;
  codec::Action action = codec::Action::Buy;
  double price = 0;
  std::int32_t quantity = 0;
  codec::OrderType order_type = codec::OrderType::ROD;
  codec::StockPriceType price_type = codec::StockPriceType::LMT;
  // StockOrder may leave the condition and the lot absent; here an unset one reads as Cash and
  // Common.
  codec::StockOrderCond order_cond = codec::StockOrderCond::Cash;
  codec::StockOrderLot order_lot = codec::StockOrderLot::Common;
  std::string custom_field;
};

struct FuturesOrderDetail {
  std::string id;
  std::string seqno;
  std::string ordno;
  Account account;
  codec::Action action = codec::Action::Buy;
  double price = 0;
  std::int32_t quantity = 0;
  codec::OrderType order_type = codec::OrderType::ROD;
  codec::FuturesPriceType price_type = codec::FuturesPriceType::LMT;
  codec::MarketType market_type = codec::MarketType::Day;
  codec::FuturesOCType oc_type = codec::FuturesOCType::Auto;
  std::string subaccount;
  bool combo = false;
};

struct StockOrderEvent {
  OperationResponse operation;
  StockOrderDetail order;
  EventOrderStatus status;
  StockEventContract contract;
};

struct FuturesOrderEvent {
  OperationResponse operation;
  FuturesOrderDetail order;
  EventOrderStatus status;
  FuturesEventContract contract;
};

// The account appears only as broker_id and account_id, not as an Account, so code that handles
// both order and deal events must read it from different places.
struct StockDealEvent {
  std::string trade_id;
  std::string seqno;
  std::string ordno;
  std::string exchange_seq;
  codec::Action action = codec::Action::Buy;
  std::string code;
  codec::StockOrderCond order_cond = codec::StockOrderCond::Cash;
  codec::StockOrderLot order_lot = codec::StockOrderLot::Common;
  double price = 0;
  std::int32_t quantity = 0;
  double ts = 0;
  std::string broker_id;
  std::string account_id;
  std::string web_id;
  std::string custom_field;
};

// Has no custom_field, unlike the stock deal, and carries the strike, right and delivery month
// itself because there is no contract part to look them up in.
struct FuturesDealEvent {
  std::string trade_id;
  std::string seqno;
  std::string ordno;
  std::string exchange_seq;
  codec::Action action = codec::Action::Buy;
  std::string code;
  double price = 0;
  std::int32_t quantity = 0;
  std::string subaccount;
  SecurityType security_type = SecurityType::FUT;
  std::string delivery_month;
  double ts = 0;
  std::string broker_id;
  std::string account_id;
  std::string full_code;
  double strike_price = 0;
  codec::CallPut option_right = codec::CallPut::Future;
  codec::MarketType market_type = codec::MarketType::Day;
  bool combo = false;
};

using OrderEventData =
    std::variant<StockOrderEvent, StockDealEvent, FuturesOrderEvent, FuturesDealEvent>;

// The cast relies on position alone: a StockDealEvent is alternative 1 and gives the OrderState
// whose value is 1. Reordering the variant's alternatives or the enumerators still compiles but
// mislabels events, so both must change together. The variant must hold a value, since a valueless
// one has the index variant_npos, which is no state.
inline OrderState order_state_of(const OrderEventData &e) {
  return static_cast<OrderState>(e.index());
}

// Dictionary-literal texts of the parts, as the Python views show them.
std::string format_operation_dict(const OperationResponse &v);
std::string format_stock_contract_dict(const StockEventContract &v);
std::string format_futures_contract_dict(const FuturesEventContract &v);
std::string format_event_order_status_dict(const EventOrderStatus &v);
std::string format_stock_order_detail_dict(const StockOrderDetail &v);
std::string format_futures_order_detail_dict(const FuturesOrderDetail &v);
std::string format_order_event_dict(const OrderEventData &e);

}  // namespace velvona
