/*
 * Writes order and deal events as dictionary text. format_order_event_dict takes the event variant
 * and sends each kind to its own writer. Order events are put together from four nested
 * dictionaries, for operation, order, status and contract, while deal events are a single flat
 * one. Fields shared by stock and futures come from a common head, to which each kind adds its
 * own.
 */
#include "textParts.h"
#include "velvona/types/floatText.h"
#include "velvona/types/orderEvent.h"

namespace velvona {

namespace {

// Looks up the text by the number of the enumerator, so a table must list its texts in enum order
// and v must be below N. The array reference lets N be deduced from the table.
template <class E, std::size_t N>
std::string_view txt(const std::string_view (&texts)[N], E v) {
  return texts[static_cast<int>(v)];
}

// The open/close kind shows its second variant as the wire's older word.
std::string_view oc_text(codec::FuturesOCType v) {
  // Just New is replaced; the other kinds keep the text from the table.
  return v == codec::FuturesOCType::New ? "NewPosition" : txt(codec::kFuturesOCTypeTexts, v);
}

// The fields every order detail opens with, in their order.
template <class D> text::dict_text order_detail_head(const D &v) {
  text::dict_text t;
  t.str("id", v.id)
      .str("seqno", v.seqno)
      .str("ordno", v.ordno)
      .raw("account", format_account_dict(v.account))
      .str("action", txt(codec::kActionTexts, v.action))
      .raw("price", format_float_value(v.price))
      .raw("quantity", std::to_string(v.quantity))
      .str("order_type", txt(codec::kOrderTypeTexts, v.order_type));
  return t;
}

}  // namespace

std::string format_operation_dict(const OperationResponse &v) {
  return text::dict_text()
      .str("op_type", txt(codec::kOpTypeTexts, v.op_type))
      .str("op_code", v.op_code)
      .str("op_msg", v.op_msg)
      .done();
}

// The field order differs from the futures contract below, which starts with security_type and has
// code before exchange. Readers of the text that depend on order need to treat the two separately.
std::string format_stock_contract_dict(const StockEventContract &v) {
  return text::dict_text()
      .str("exchange", to_string(v.exchange))
      .str("code", v.code)
      .str("security_type", to_string(v.security_type))
      .str("symbol", v.symbol)
      .str("name", v.name)
      .str("currency", v.currency)
      .done();
}

std::string format_futures_contract_dict(const FuturesEventContract &v) {
  return text::dict_text()
      .str("security_type", to_string(v.security_type))
      .str("code", v.code)
      .str("exchange", v.exchange)
      .str("delivery_month", v.delivery_month)
      .str("full_code", v.full_code)
      .str("delivery_date", v.delivery_date)
      .raw("strike_price", format_float_value(v.strike_price))
      .str("option_right", txt(codec::kCallPutTexts, v.option_right))
      .done();
}

std::string format_event_order_status_dict(const EventOrderStatus &v) {
  return text::dict_text()
      .str("id", v.id)
      .raw("exchange_ts", format_float_value(v.exchange_ts))
      .raw("modified_price", format_float_value(v.modified_price))
      .raw("cancel_quantity", std::to_string(v.cancel_quantity))
      .raw("order_quantity", std::to_string(v.order_quantity))
      .str("web_id", v.web_id)
      .done();
}

std::string format_stock_order_detail_dict(const StockOrderDetail &v) {
  return order_detail_head(v)
      .str("price_type", txt(codec::kStockPriceTypeTexts, v.price_type))
      .str("order_cond", txt(codec::kStockOrderCondTexts, v.order_cond))
      .str("order_lot", txt(codec::kStockOrderLotTexts, v.order_lot))
      .str("custom_field", v.custom_field)
      .done();
}

// Shares its first eight fields with the stock detail through order_detail_head; a change to that
// head changes both texts.
std::string format_futures_order_detail_dict(const FuturesOrderDetail &v) {
  return order_detail_head(v)
      .str("price_type", txt(codec::kFuturesPriceTypeTexts, v.price_type))
      .str("market_type", txt(codec::kMarketTypeTexts, v.market_type))
      .str("oc_type", oc_text(v.oc_type))
      .str("subaccount", v.subaccount)
      .flag("combo", v.combo)
      .done();
}

namespace {

// All four arguments must be finished dictionary texts, since raw is used for each. They share one
// type, so a swapped pair would compile and put the parts under the wrong keys.
std::string order_event_text(const std::string &op, const std::string &order,
                             const std::string &status, const std::string &contract) {
  return text::dict_text()
      .raw("operation", op)
      .raw("order", order)
      .raw("status", status)
      .raw("contract", contract)
      .done();
}

// The fields every deal opens with, in their order.
template <class D> text::dict_text deal_head(const D &d) {
  text::dict_text t;
  t.str("trade_id", d.trade_id)
      .str("seqno", d.seqno)
      .str("ordno", d.ordno)
      .str("exchange_seq", d.exchange_seq)
      .str("action", txt(codec::kActionTexts, d.action))
      .str("code", d.code);
  return t;
}

// The two overloads of deal_text let the visitor pick the right writer by the type of the deal.
std::string deal_text(const StockDealEvent &d) {
  return deal_head(d)
      .str("order_cond", txt(codec::kStockOrderCondTexts, d.order_cond))
      .str("order_lot", txt(codec::kStockOrderLotTexts, d.order_lot))
      .raw("price", format_float_value(d.price))
      .raw("quantity", std::to_string(d.quantity))
      .raw("ts", format_float_value(d.ts))
      .str("broker_id", d.broker_id)
      .str("account_id", d.account_id)
      .str("web_id", d.web_id)
      .str("custom_field", d.custom_field)
      .done();
}

// Contract details such as delivery_month and strike_price stand among the deal's own fields here,
// not in a nested contract as in an order event.
std::string deal_text(const FuturesDealEvent &d) {
  return deal_head(d)
      .raw("price", format_float_value(d.price))
      .raw("quantity", std::to_string(d.quantity))
      .str("subaccount", d.subaccount)
      .str("security_type", to_string(d.security_type))
      .str("delivery_month", d.delivery_month)
      .raw("ts", format_float_value(d.ts))
      .str("broker_id", d.broker_id)
      .str("account_id", d.account_id)
      .str("full_code", d.full_code)
      .raw("strike_price", format_float_value(d.strike_price))
      .str("option_right", txt(codec::kCallPutTexts, d.option_right))
      .str("market_type", txt(codec::kMarketTypeTexts, d.market_type))
      .flag("combo", d.combo)
      .done();
}

}  // namespace

std::string format_order_event_dict(const OrderEventData &e) {
  // std::visit needs an operator() for each alternative of the variant, so adding a new kind of
  // event without an overload here stops the build instead of dropping the event.
  struct visitor {
    std::string operator()(const StockOrderEvent &v) const {
      return order_event_text(
          format_operation_dict(v.operation), format_stock_order_detail_dict(v.order),
          format_event_order_status_dict(v.status), format_stock_contract_dict(v.contract));
    }
    std::string operator()(const FuturesOrderEvent &v) const {
      return order_event_text(
          format_operation_dict(v.operation), format_futures_order_detail_dict(v.order),
          format_event_order_status_dict(v.status), format_futures_contract_dict(v.contract));
    }
    std::string operator()(const StockDealEvent &v) const { return deal_text(v); }
    std::string operator()(const FuturesDealEvent &v) const { return deal_text(v); }
  };
  return std::visit(visitor{}, e);
}

}  // namespace velvona
