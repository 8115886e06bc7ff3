// StockOrderDetailDict: one part of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Describes the order part of a stock event to dict_view. Plain values go through to_py, enum
// values through the codec's text tables, and account becomes a mapping of its own.
struct StockOrderDetailDictTraits {
  static inline const view_field<StockOrderDetail> kFields[] = {
      {"id", [](const StockOrderDetail &v) { return to_py(v.id); }},
      {"seqno", [](const StockOrderDetail &v) { return to_py(v.seqno); }},
      {"ordno", [](const StockOrderDetail &v) { return to_py(v.ordno); }},
      {"account", [](const StockOrderDetail &v) { return account_dict_into_py(v.account); }},
      {"action", [](const StockOrderDetail &v) { return text_of(codec::kActionTexts, v.action); }},
      {"price", [](const StockOrderDetail &v) { return to_py(v.price); }},
      {"quantity", [](const StockOrderDetail &v) { return to_py(v.quantity); }},
      {"order_type",
       [](const StockOrderDetail &v) { return text_of(codec::kOrderTypeTexts, v.order_type); }},
      {"price_type",
       [](const StockOrderDetail &v) {
         // Uses the stock table of price types; an enum value must be paired with the table made
         // for its own type.
         return text_of(codec::kStockPriceTypeTexts, v.price_type);
       }},
      {"order_cond",
       [](const StockOrderDetail &v) {
         return text_of(codec::kStockOrderCondTexts, v.order_cond);
       }},
      {"order_lot",
       [](const StockOrderDetail &v) { return text_of(codec::kStockOrderLotTexts, v.order_lot); }},
      {"custom_field", [](const StockOrderDetail &v) { return to_py(v.custom_field); }},
  };
  // The keys do not depend on the order's content: a key is listed even when its value is empty,
  // and the reader decides what Python gets for it.
  static std::span<const view_field<StockOrderDetail>> fields(const StockOrderDetail &) {
    return kFields;
  }
  static std::string format(const StockOrderDetail &v) { return format_stock_order_detail_dict(v); }
};

}  // namespace

using StockOrderDetailDictView =
    dict_view<StockOrderDetail, StockOrderDetailDictTraits, StockOrderDetailDict_spec>;
VN_DICT_VIEW_SPEC(StockOrderDetailDict, StockOrderDetailDictView)

PyObject *stock_order_detail_dict_into_py(StockOrderDetail v) {
  // Called from the "order" entry of a stock order event. That caller passes a const member, so v
  // is a copy and the view outlives the event it came from.
  return StockOrderDetailDictView::create_view(std::move(v));
}

}  // namespace velvona::py
