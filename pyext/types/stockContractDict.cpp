// StockContractDict: one part of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Describes the contract part of a stock event to dict_view. Exchange and security type are turned
// into text with to_string first, while the other four values are handed to to_py directly.
struct StockContractDictTraits {
  static inline const view_field<StockEventContract> kFields[] = {
      {"exchange", [](const StockEventContract &v) { return to_py(to_string(v.exchange)); }},
      {"code", [](const StockEventContract &v) { return to_py(v.code); }},
      {"security_type",
       [](const StockEventContract &v) { return to_py(to_string(v.security_type)); }},
      {"symbol", [](const StockEventContract &v) { return to_py(v.symbol); }},
      {"name", [](const StockEventContract &v) { return to_py(v.name); }},
      {"currency", [](const StockEventContract &v) { return to_py(v.currency); }},
  };
  // One fixed table fits each contract, so the value is ignored; the span refers to the static
  // array and not to a temporary.
  static std::span<const view_field<StockEventContract>> fields(const StockEventContract &) {
    return kFields;
  }
  static std::string format(const StockEventContract &v) { return format_stock_contract_dict(v); }
};

}  // namespace

using StockContractDictView =
    dict_view<StockEventContract, StockContractDictTraits, StockContractDict_spec>;
VN_DICT_VIEW_SPEC(StockContractDict, StockContractDictView)

PyObject *stock_contract_dict_into_py(StockEventContract v) {
  // The parameter is already the caller's copy or moved value, so moving it on avoids a second
  // copy of its strings.
  return StockContractDictView::create_view(std::move(v));
}

}  // namespace velvona::py
