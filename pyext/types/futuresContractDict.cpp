// FuturesContractDict: one part of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Describes a FuturesEventContract to dict_view as a static table of keys and converters. Plain
// members go straight through to_py, while security_type is first turned into text by to_string
// and option_right goes through text_of with its text table. futures_contract_dict_into_py moves a
// contract into a new view over these rows.
struct FuturesContractDictTraits {
  static inline const view_field<FuturesEventContract> kFields[] = {
      {"security_type",
       [](const FuturesEventContract &v) { return to_py(to_string(v.security_type)); }},
      {"code", [](const FuturesEventContract &v) { return to_py(v.code); }},
      {"exchange", [](const FuturesEventContract &v) { return to_py(v.exchange); }},
      {"delivery_month", [](const FuturesEventContract &v) { return to_py(v.delivery_month); }},
      {"full_code", [](const FuturesEventContract &v) { return to_py(v.full_code); }},
      {"delivery_date", [](const FuturesEventContract &v) { return to_py(v.delivery_date); }},
      {"strike_price", [](const FuturesEventContract &v) { return to_py(v.strike_price); }},
      {"option_right",
       [](const FuturesEventContract &v) { return text_of(codec::kCallPutTexts, v.option_right); }},
  };
  // Every contract gets the same rows, so strike_price and option_right are listed whatever
  // security_type holds. A key that depended on the contract would have to be decided here.
  static std::span<const view_field<FuturesEventContract>> fields(const FuturesEventContract &) {
    return kFields;
  }
  static std::string format(const FuturesEventContract &v) {
    return format_futures_contract_dict(v);
  }
};

}  // namespace

using FuturesContractDictView =
    dict_view<FuturesEventContract, FuturesContractDictTraits, FuturesContractDict_spec>;
VN_DICT_VIEW_SPEC(FuturesContractDict, FuturesContractDictView)

PyObject *futures_contract_dict_into_py(FuturesEventContract v) {
  return FuturesContractDictView::create_view(std::move(v));
}

}  // namespace velvona::py
