#pragma once

// The MessagePack forms of the order and deal event records, and the one
// entry point that reads an event of a known kind.
//
// Every record is read from a map keyed by field name (byte for byte) or by
// field index, or from an array in declaration order; unknown keys are
// skipped with their values. Required fields come first in every record, so
// an array may stop after its last required field and the rest take their
// defaults (the struct's member initialisers: empty texts, zeros, false and
// the enumerations' index-0 variants). A present value is always read by its
// field's codec, so nil in a defaulted text is still a wrong type. Account
// is read by its own lenient table (accountCodec.h).
//
//   auto ev = velvona::decode_order_event(OrderState::StockDeal, bytes);
//   if (!ev) log(ev.error().debug());   // Syntax("missing field `ts`")

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "velvona/codec/record.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/core/accountCodec.h"
#include "velvona/enums.h"
#include "velvona/types/orderEvent.h"

namespace velvona {

constexpr auto codec_record(OperationResponse *) {
  using namespace codec;
  using R = OperationResponse;
  return record<R>("OperationResponse", field<&R::op_type>("op_type"),
                   field<&R::op_code>("op_code"), field<&R::op_msg>("op_msg"));
}

constexpr auto codec_record(EventOrderStatus *) {
  using namespace codec;
  using R = EventOrderStatus;
  return record<R>("EventOrderStatus", field<&R::id>("id"), field<&R::exchange_ts>("exchange_ts"),
                   field<&R::modified_price>("modified_price", kDefaulted),
                   field<&R::cancel_quantity>("cancel_quantity", kDefaulted),
                   field<&R::order_quantity>("order_quantity", kDefaulted),
                   field<&R::web_id>("web_id", kDefaulted));
}

constexpr auto codec_record(StockOrderDetail *) {
  using namespace codec;
  using R = StockOrderDetail;
  return record<R>("StockOrderDetail", field<&R::id>("id"), field<&R::seqno>("seqno"),
                   field<&R::ordno>("ordno"), field<&R::account>("account"),
                   field<&R::action>("action"), field<&R::price>("price"),
                   field<&R::quantity>("quantity"), field<&R::order_type>("order_type"),
                   field<&R::price_type>("price_type"), field<&R::order_cond>("order_cond"),
                   field<&R::order_lot>("order_lot"),
                   field<&R::custom_field>("custom_field", kDefaulted));
}

constexpr auto codec_record(FuturesOrderDetail *) {
  using namespace codec;
  using R = FuturesOrderDetail;
  return record<R>("FuturesOrderDetail", field<&R::id>("id"), field<&R::seqno>("seqno"),
                   field<&R::ordno>("ordno"), field<&R::account>("account"),
                   field<&R::action>("action"), field<&R::price>("price"),
                   field<&R::quantity>("quantity"), field<&R::order_type>("order_type"),
                   field<&R::price_type>("price_type"), field<&R::market_type>("market_type"),
                   field<&R::oc_type>("oc_type"), field<&R::subaccount>("subaccount"),
                   field<&R::combo>("combo", kDefaulted));
}

constexpr auto codec_record(StockEventContract *) {
  using namespace codec;
  using R = StockEventContract;
  return record<R>("StockEventContract", field<&R::exchange>("exchange"), field<&R::code>("code"),
                   field<&R::security_type>("security_type", kDefaulted),
                   field<&R::symbol>("symbol", kDefaulted), field<&R::name>("name", kDefaulted),
                   field<&R::currency>("currency", kDefaulted));
}

constexpr auto codec_record(FuturesEventContract *) {
  using namespace codec;
  using R = FuturesEventContract;
  return record<R>("FuturesEventContract", field<&R::security_type>("security_type"),
                   field<&R::code>("code"), field<&R::exchange>("exchange"),
                   field<&R::delivery_month>("delivery_month"),
                   field<&R::full_code>("full_code", kDefaulted),
                   field<&R::delivery_date>("delivery_date", kDefaulted),
                   field<&R::strike_price>("strike_price", kDefaulted),
                   field<&R::option_right>("option_right", kDefaulted));
}

constexpr auto codec_record(StockOrderEvent *) {
  using namespace codec;
  using R = StockOrderEvent;
  return record<R>("StockOrderEvent", field<&R::operation>("operation"),
                   field<&R::order>("order"), field<&R::status>("status"),
                   field<&R::contract>("contract"));
}

constexpr auto codec_record(FuturesOrderEvent *) {
  using namespace codec;
  using R = FuturesOrderEvent;
  return record<R>("FuturesOrderEvent", field<&R::operation>("operation"),
                   field<&R::order>("order"), field<&R::status>("status"),
                   field<&R::contract>("contract"));
}

constexpr auto codec_record(StockDealEvent *) {
  using namespace codec;
  using R = StockDealEvent;
  return record<R>("StockDealEvent", field<&R::trade_id>("trade_id"), field<&R::seqno>("seqno"),
                   field<&R::ordno>("ordno"), field<&R::exchange_seq>("exchange_seq"),
                   field<&R::action>("action"), field<&R::code>("code"),
                   field<&R::order_cond>("order_cond"), field<&R::order_lot>("order_lot"),
                   field<&R::price>("price"), field<&R::quantity>("quantity"),
                   field<&R::ts>("ts"), field<&R::broker_id>("broker_id", kDefaulted),
                   field<&R::account_id>("account_id", kDefaulted),
                   field<&R::web_id>("web_id", kDefaulted),
                   field<&R::custom_field>("custom_field", kDefaulted));
}

constexpr auto codec_record(FuturesDealEvent *) {
  using namespace codec;
  using R = FuturesDealEvent;
  return record<R>("FuturesDealEvent", field<&R::trade_id>("trade_id"), field<&R::seqno>("seqno"),
                   field<&R::ordno>("ordno"), field<&R::exchange_seq>("exchange_seq"),
                   field<&R::action>("action"), field<&R::code>("code"),
                   field<&R::price>("price"), field<&R::quantity>("quantity"),
                   field<&R::subaccount>("subaccount"), field<&R::security_type>("security_type"),
                   field<&R::delivery_month>("delivery_month"), field<&R::ts>("ts"),
                   field<&R::broker_id>("broker_id", kDefaulted),
                   field<&R::account_id>("account_id", kDefaulted),
                   field<&R::full_code>("full_code", kDefaulted),
                   field<&R::strike_price>("strike_price", kDefaulted),
                   field<&R::option_right>("option_right", kDefaulted),
                   field<&R::market_type>("market_type", kDefaulted),
                   field<&R::combo>("combo", kDefaulted));
}

// The kind's name as log lines show it: "StockOrder", "StockDeal", ...
std::string_view order_state_name(OrderState s);

// The kind an inbox topic carries, from its ending alone ("SORDER",
// "SDEAL", "FORDER", "FDEAL", case-sensitive; any prefix), or none.
std::optional<OrderState> order_state_of_topic(std::string_view topic);

// Reads one event of kind `s` from the start of `bytes` with a fresh depth
// budget; bytes after the value are ignored. The event owns its texts.
codec::DecodeResult<OrderEventData> decode_order_event(OrderState s,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace velvona
