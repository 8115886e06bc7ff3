#pragma once
// The MessagePack forms of orders: the stock and futures orders and the
// order result as requests carry them, the trade and combo trade records
// replies carry, and the request records of the order endpoints.
//
// Requests write each record as a map keyed by field name, in declaration
// order; an optional field without a value is left out (never a nil), `ca`
// is always written. Replies are read by name, by unsigned position or as
// an array; the optional tail of an order result, a status and a combo leg
// may be cut short, the fields past the end then being absent (`ca` empty,
// `deals` empty).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velvona/codec/record.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/core/accountCodec.h"
#include "velvona/core/contractCodec.h"
#include "velvona/types/combo.h"
#include "velvona/types/order.h"

namespace velvona {

// An optional field that may be left out in a map, cut off an array's end,
// or given as nil; written only when it holds a value.
#define VN_OPT_(T, name) field<&T::name>(#name, kDefaulted, kSkipIfAbsent)

constexpr auto codec_record(StockOrder *) {
  using namespace codec;
  return record<StockOrder>(
      "StockOrder", field<&StockOrder::action>("action"), field<&StockOrder::price>("price"),
      field<&StockOrder::quantity>("quantity"), field<&StockOrder::price_type>("price_type"),
      field<&StockOrder::order_type>("order_type"), VN_OPT_(StockOrder, order_lot),
      VN_OPT_(StockOrder, order_cond), VN_OPT_(StockOrder, daytrade_short),
      VN_OPT_(StockOrder, custom_field), VN_OPT_(StockOrder, account),
      field<&StockOrder::ca>("ca", kDefaulted));
}

constexpr auto codec_record(FuturesOrder *) {
  using namespace codec;
  return record<FuturesOrder>(
      "FuturesOrder", field<&FuturesOrder::action>("action"), field<&FuturesOrder::price>("price"),
      field<&FuturesOrder::quantity>("quantity"), field<&FuturesOrder::price_type>("price_type"),
      field<&FuturesOrder::order_type>("order_type"), VN_OPT_(FuturesOrder, octype),
      VN_OPT_(FuturesOrder, custom_field), VN_OPT_(FuturesOrder, account),
      field<&FuturesOrder::ca>("ca", kDefaulted));
}

constexpr auto codec_record(OrderResult *) {
  using namespace codec;
  return record<OrderResult>(
      "OrderResult", field<&OrderResult::id>("id"), field<&OrderResult::seqno>("seqno"),
      field<&OrderResult::ordno>("ordno"), field<&OrderResult::action>("action"),
      field<&OrderResult::price>("price"), field<&OrderResult::quantity>("quantity"),
      VN_OPT_(OrderResult, order_type), VN_OPT_(OrderResult, price_type),
      VN_OPT_(OrderResult, custom_field), VN_OPT_(OrderResult, account),
      field<&OrderResult::ca>("ca", kDefaulted));
}

constexpr auto codec_record(OrderStatusInfo *) {
  using namespace codec;
  return record<OrderStatusInfo>(
      "OrderStatusInfo", field<&OrderStatusInfo::id>("id"),
      field<&OrderStatusInfo::status>("status"), VN_OPT_(OrderStatusInfo, status_code),
      VN_OPT_(OrderStatusInfo, order_datetime), VN_OPT_(OrderStatusInfo, msg),
      VN_OPT_(OrderStatusInfo, modified_time), VN_OPT_(OrderStatusInfo, modified_price),
      VN_OPT_(OrderStatusInfo, order_quantity), VN_OPT_(OrderStatusInfo, deal_quantity),
      VN_OPT_(OrderStatusInfo, cancel_quantity));
}

constexpr auto codec_record(Trade *) {
  using namespace codec;
  return record<Trade>("Trade", field<&Trade::contract>("contract"), field<&Trade::order>("order"),
                       field<&Trade::status>("status"));
}

constexpr auto codec_record(ComboBase *) {
  using namespace codec;
  return record<ComboBase>(
      "ComboBase", field<&ComboBase::action>("action"),
      field<&ComboBase::security_type>("security_type"), field<&ComboBase::exchange>("exchange"),
      field<&ComboBase::code>("code"), VN_OPT_(ComboBase, symbol), VN_OPT_(ComboBase, category),
      VN_OPT_(ComboBase, delivery_month), VN_OPT_(ComboBase, strike_price),
      VN_OPT_(ComboBase, option_right));
}

constexpr auto codec_record(ComboContract *) {
  using namespace codec;
  return record<ComboContract>("ComboContract", field<&ComboContract::legs>("legs"));
}

constexpr auto codec_record(Deal *) {
  using namespace codec;
  return record<Deal>("Deal", field<&Deal::seq>("seq"), field<&Deal::price>("price"),
                      field<&Deal::quantity>("quantity"), field<&Deal::ts>("ts"));
}

// `deals`: a map of any size from texts to lists of deals; a key that comes
// twice keeps its later list. Only read.
struct DealsCodec {
  static bool read(codec::Reader &r, std::map<std::string, std::vector<Deal>> &out);
};

constexpr auto codec_record(ComboStatus *) {
  using namespace codec;
  return record<ComboStatus>(
      "ComboStatus", field<&ComboStatus::id>("id"), field<&ComboStatus::status>("status"),
      VN_OPT_(ComboStatus, status_code), VN_OPT_(ComboStatus, msg), VN_OPT_(ComboStatus, order_ts),
      VN_OPT_(ComboStatus, modified_ts), VN_OPT_(ComboStatus, modified_price),
      VN_OPT_(ComboStatus, order_quantity), VN_OPT_(ComboStatus, deal_quantity),
      VN_OPT_(ComboStatus, cancel_quantity),
      field<&ComboStatus::deals, DealsCodec>("deals", kDefaulted));
}

constexpr auto codec_record(ComboTrade *) {
  using namespace codec;
  return record<ComboTrade>("ComboTrade", field<&ComboTrade::contract>("contract"),
                            field<&ComboTrade::order>("order"),
                            field<&ComboTrade::status>("status"));
}

#undef VN_OPT_

// ---- requests ---------------------------------------------------------

template <class O>
struct PlaceOrderIn {
  BaseContract contract;
  O order;
};
template <class O>
constexpr auto codec_record(PlaceOrderIn<O> *) {
  using namespace codec;
  return record<PlaceOrderIn<O>>("PlaceOrderIn", field<&PlaceOrderIn<O>::contract>("contract"),
                                 field<&PlaceOrderIn<O>::order>("order"));
}

struct CancelOrderIn {
  BaseContract contract;
  OrderResult order;
};
constexpr auto codec_record(CancelOrderIn *) {
  using namespace codec;
  return record<CancelOrderIn>("CancelOrderIn", field<&CancelOrderIn::contract>("contract"),
                               field<&CancelOrderIn::order>("order"));
}

struct UpdatePriceIn {
  BaseContract contract;
  OrderResult order;
  double price = 0;
};
constexpr auto codec_record(UpdatePriceIn *) {
  using namespace codec;
  return record<UpdatePriceIn>("UpdatePriceIn", field<&UpdatePriceIn::contract>("contract"),
                               field<&UpdatePriceIn::order>("order"),
                               field<&UpdatePriceIn::price>("price"));
}

struct UpdateQtyIn {
  BaseContract contract;
  OrderResult order;
  std::int32_t quantity = 0;
};
constexpr auto codec_record(UpdateQtyIn *) {
  using namespace codec;
  return record<UpdateQtyIn>("UpdateQtyIn", field<&UpdateQtyIn::contract>("contract"),
                             field<&UpdateQtyIn::order>("order"),
                             field<&UpdateQtyIn::quantity>("quantity"));
}

// The status queries of single and combo trades; `seqno` only for one
// single trade.
struct UpdateStatusIn {
  Account account;
  std::optional<std::string> seqno;
};
constexpr auto codec_record(UpdateStatusIn *) {
  using namespace codec;
  return record<UpdateStatusIn>("UpdateStatusIn", field<&UpdateStatusIn::account>("account"),
                                field<&UpdateStatusIn::seqno>("seqno", kOptional, kSkipIfAbsent));
}

struct PlaceComboOrderIn {
  ComboContract combocontract;
  FuturesOrder order;
};
constexpr auto codec_record(PlaceComboOrderIn *) {
  using namespace codec;
  return record<PlaceComboOrderIn>("PlaceComboOrderIn",
                                   field<&PlaceComboOrderIn::combocontract>("combocontract"),
                                   field<&PlaceComboOrderIn::order>("order"));
}

struct CancelComboOrderIn {
  ComboContract contract;
  OrderResult order;
};
constexpr auto codec_record(CancelComboOrderIn *) {
  using namespace codec;
  return record<CancelComboOrderIn>("CancelComboOrderIn",
                                    field<&CancelComboOrderIn::contract>("contract"),
                                    field<&CancelComboOrderIn::order>("order"));
}

// The `response` of a reply whose content means nothing beyond success:
// read whole and dropped.
struct Ignored {};
struct IgnoredCodec {
  static bool read(codec::Reader &r, Ignored &) { return r.skip(); }
};

}  // namespace velvona

template <>
struct velvona::codec::DefaultCodecT<velvona::Ignored> {
  using type = velvona::IgnoredCodec;
};
