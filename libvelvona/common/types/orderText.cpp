/*
 * Writes orders, their status, trades and deals as constructor-like text. Requests for stock and
 * futures orders share their opening parts through common_order_parts and then add their own
 * optional ones. A trade text is built from the contract, order and status texts. Optional parts
 * are added just when set, and several are also dropped when empty, zero or false.
 */
#include "textParts.h"
#include "velvona/types/floatText.h"
#include "velvona/types/order.h"

namespace velvona {

namespace {

// Gives the same text as both name and value, for enums whose two forms don't differ. The number
// of v is the index, so the table must follow the enum's order.
template <class E, std::size_t N>
std::string repr_of(std::string_view cls, const std::string_view (&texts)[N], E v) {
  const std::string_view t = texts[static_cast<int>(v)];
  return text::enum_repr(cls, t, t);
}

void custom_part(text::parts &p, const std::optional<std::string> &custom) {
  if (custom && !custom->empty()) p.add(text::kv_quoted("custom_field", *custom));
}

// The five parts every order text starts with.
template <class O>
void common_order_parts(text::parts &p, const O &o, std::string pt_repr) {
  p.add("action=" + repr_of("Action", codec::kActionTexts, o.action));
  // The plain float form is used, so no ".0" is added as it is in the event dictionaries.
  p.add("price=" + float_text_short(o.price));
  p.add("quantity=" + std::to_string(o.quantity));
  p.add("price_type=" + std::move(pt_repr));
  p.add("order_type=" + repr_of("OrderType", codec::kOrderTypeTexts, o.order_type));
}

}  // namespace

std::string format_stock_order(const StockOrder &o) {
  text::parts p;
  common_order_parts(p, o, repr_of("StockPriceType", codec::kStockPriceTypeTexts, o.price_type));
  if (o.order_lot)
    p.add("order_lot=" + repr_of("StockOrderLot", codec::kStockOrderLotTexts, *o.order_lot));
  if (o.order_cond) {
    p.add("order_cond=" + repr_of("StockOrderCond", codec::kStockOrderCondTexts, *o.order_cond));
  }
  // Absent and false both leave the part out, so "True" is the one value that can appear.
  if (o.daytrade_short.value_or(false)) p.add("daytrade_short=True");
  custom_part(p, o.custom_field);
  return p.wrap("StockOrder");
}

std::string format_futures_order(const FuturesOrder &o) {
  text::parts p;
  common_order_parts(p, o,
                     repr_of("FuturesPriceType", codec::kFuturesPriceTypeTexts, o.price_type));
  // The octype text comes straight from the table, so New isn't turned into "NewPosition" as it is
  // in order events.
  if (o.octype) p.add("octype=" + repr_of("FuturesOCType", codec::kFuturesOCTypeTexts, *o.octype));
  custom_part(p, o.custom_field);
  return p.wrap("FuturesOrder");
}

// Doesn't use common_order_parts: in a result, order type and price type may be absent, and they
// come after the sequence and order numbers.
std::string format_order_repr(const OrderResult &o) {
  text::parts p;
  p.add("action=" + repr_of("Action", codec::kActionTexts, o.action));
  p.add("price=" + float_text_short(o.price));
  p.add("quantity=" + std::to_string(o.quantity));
  // Goes in through front, not add, so that the id leads although the parts for action, price and
  // quantity are already there.
  if (!o.id.empty()) p.front(text::kv_quoted("id", o.id));
  if (!o.seqno.empty()) p.add(text::kv_quoted("seqno", o.seqno));
  if (!o.ordno.empty()) p.add(text::kv_quoted("ordno", o.ordno));
  if (o.order_type)
    p.add("order_type=" + repr_of("OrderType", codec::kOrderTypeTexts, *o.order_type));
  if (o.price_type)
    p.add("price_type=" + repr_of("PriceType", codec::kPriceTypeTexts, *o.price_type));
  custom_part(p, o.custom_field);
  return p.wrap("Order");
}

std::string format_order_status_repr(const OrderStatusInfo &s) {
  text::parts p;
  p.add(text::kv_quoted("id", s.id));
  p.add("status=" + repr_of("OrderStatus", codec::kStatusTexts, s.status));
  const auto text_part = [&](std::string_view key, const std::optional<std::string> &v) {
    if (v && !v->empty()) p.add(text::kv_quoted(key, *v));
  };
  // Zero and absent counts are both left out, so an order with nothing dealt yet has no
  // deal_quantity part.
  const auto count_part = [&](std::string_view key, const std::optional<std::int32_t> &v) {
    if (v && *v != 0) p.add(std::string(key) + "=" + std::to_string(*v));
  };
  text_part("status_code", s.status_code);
  text_part("order_datetime", s.order_datetime);
  text_part("msg", s.msg);
  text_part("modified_time", s.modified_time);
  // A price of 0 is treated as not modified and left out, while NaN compares unequal to 0 and is
  // shown.
  if (s.modified_price && *s.modified_price != 0.0) {
    p.add("modified_price=" + float_text_short(*s.modified_price));
  }
  count_part("order_quantity", s.order_quantity);
  count_part("deal_quantity", s.deal_quantity);
  count_part("cancel_quantity", s.cancel_quantity);
  return p.wrap("OrderStatus");
}

std::string format_trade(const Trade &t) {
  // The contract is written in its short form, with just type, exchange, code and any target code.
  return "Trade(contract=" + format_base_contract(t.contract) +
         ", order=" + format_order_repr(t.order) +
         ", status=" + format_order_status_repr(t.status) + ")";
}

// All four fields are printed whatever they hold, so an empty seq or a zero price still appears.
std::string format_deal(const Deal &d) {
  return "Deal(seq=" + text::quoted(d.seq) + ", price=" + float_text_short(d.price) +
         ", quantity=" + std::to_string(d.quantity) + ", ts=" + float_text_short(d.ts) + ")";
}

}  // namespace velvona
