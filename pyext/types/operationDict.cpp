// OperationDict: one part of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Gives dict_view the two things it needs for an OperationResponse: the key table and the text
// form. The entry order in kFields is the order of the span that fields() returns.
struct OperationDictTraits {
  static inline const view_field<OperationResponse> kFields[] = {
      {"op_type",
       [](const OperationResponse &v) { return text_of(codec::kOpTypeTexts, v.op_type); }},
      {"op_code", [](const OperationResponse &v) { return to_py(v.op_code); }},
      {"op_msg", [](const OperationResponse &v) { return to_py(v.op_msg); }},
  };
  // The argument goes unused because the keys are the same for each value. The span points at
  // static storage, so it stays valid after the call.
  static std::span<const view_field<OperationResponse>> fields(const OperationResponse &) {
    return kFields;
  }
  static std::string format(const OperationResponse &v) { return format_operation_dict(v); }
};

}  // namespace

using OperationDictView = dict_view<OperationResponse, OperationDictTraits, OperationDict_spec>;
VN_DICT_VIEW_SPEC(OperationDict, OperationDictView)

PyObject *operation_dict_into_py(OperationResponse v) {
  // The view owns its record, moved in from the by-value parameter.
  return OperationDictView::create_view(std::move(v));
}

}  // namespace velvona::py
