// FuturesOrderDetailDict: one part of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Describes a FuturesOrderDetail to dict_view as a static table of keys and converters. The enum
// members come out as text instead of enum objects, and account is converted by
// account_dict_into_py into an object of its own. futures_order_detail_dict_into_py moves a detail
// into a new view over these rows.
struct FuturesOrderDetailDictTraits {
  static inline const view_field<FuturesOrderDetail> kFields[] = {
      {"id", [](const FuturesOrderDetail &v) { return to_py(v.id); }},
      {"seqno", [](const FuturesOrderDetail &v) { return to_py(v.seqno); }},
      {"ordno", [](const FuturesOrderDetail &v) { return to_py(v.ordno); }},
      {"account", [](const FuturesOrderDetail &v) { return account_dict_into_py(v.account); }},
      {"action",
       [](const FuturesOrderDetail &v) { return text_of(codec::kActionTexts, v.action); }},
      {"price", [](const FuturesOrderDetail &v) { return to_py(v.price); }},
      {"quantity", [](const FuturesOrderDetail &v) { return to_py(v.quantity); }},
      {"order_type",
       [](const FuturesOrderDetail &v) { return text_of(codec::kOrderTypeTexts, v.order_type); }},
      {"price_type",
       [](const FuturesOrderDetail &v) {
         return text_of(codec::kFuturesPriceTypeTexts, v.price_type);
       }},
      {"market_type",
       [](const FuturesOrderDetail &v) { return text_of(codec::kMarketTypeTexts, v.market_type); }},
      {"oc_type",
       [](const FuturesOrderDetail &v) {
         // New is the one variant whose text here is not taken from kFuturesOCTypeTexts: it gives
         // "NewPosition". Any other variant uses its integer value as the index, so a variant with
         // value 2 reads entry 2. The table must therefore follow the enum's order and cover all
         // its values.
         return to_py(v.oc_type == codec::FuturesOCType::New
                          ? std::string_view("NewPosition")
                          : codec::kFuturesOCTypeTexts[static_cast<int>(v.oc_type)]);
       }},
      {"subaccount", [](const FuturesOrderDetail &v) { return to_py(v.subaccount); }},
      {"combo", [](const FuturesOrderDetail &v) { return to_py(v.combo); }},
  };
  // The rows are the same for every detail, so the argument is unused and the span can refer to
  // static storage.
  static std::span<const view_field<FuturesOrderDetail>> fields(const FuturesOrderDetail &) {
    return kFields;
  }
  static std::string format(const FuturesOrderDetail &v) {
    return format_futures_order_detail_dict(v);
  }
};

}  // namespace

using FuturesOrderDetailDictView =
    dict_view<FuturesOrderDetail, FuturesOrderDetailDictTraits, FuturesOrderDetailDict_spec>;
VN_DICT_VIEW_SPEC(FuturesOrderDetailDict, FuturesOrderDetailDictView)

PyObject *futures_order_detail_dict_into_py(FuturesOrderDetail v) {
  return FuturesOrderDetailDictView::create_view(std::move(v));
}

}  // namespace velvona::py
