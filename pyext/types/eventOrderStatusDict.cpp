// EventOrderStatusDict: one part of an order event as a read-only mapping.
#include "classes.h"
#include "types/dictView.h"
#include "types/dictViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

// Supplies the rows and the text form from which dict_view makes a mapping over an
// EventOrderStatus. Each row pairs a key with a captureless lambda that converts one member
// through to_py, so a Python value is made when its row's lambda is called.
// event_order_status_dict_into_py takes the struct by value and moves it on into the view.
struct EventOrderStatusDictTraits {
  static inline const view_field<EventOrderStatus> kFields[] = {
      {"id", [](const EventOrderStatus &v) { return to_py(v.id); }},
      {"exchange_ts", [](const EventOrderStatus &v) { return to_py(v.exchange_ts); }},
      {"modified_price", [](const EventOrderStatus &v) { return to_py(v.modified_price); }},
      {"cancel_quantity", [](const EventOrderStatus &v) { return to_py(v.cancel_quantity); }},
      {"order_quantity", [](const EventOrderStatus &v) { return to_py(v.order_quantity); }},
      {"web_id", [](const EventOrderStatus &v) { return to_py(v.web_id); }},
  };
  // The argument is ignored because the rows do not depend on the value. The span stays valid
  // since kFields has static storage.
  static std::span<const view_field<EventOrderStatus>> fields(const EventOrderStatus &) {
    return kFields;
  }
  static std::string format(const EventOrderStatus &v) { return format_event_order_status_dict(v); }
};

}  // namespace

using EventOrderStatusDictView =
    dict_view<EventOrderStatus, EventOrderStatusDictTraits, EventOrderStatusDict_spec>;
VN_DICT_VIEW_SPEC(EventOrderStatusDict, EventOrderStatusDictView)

PyObject *event_order_status_dict_into_py(EventOrderStatus v) {
  return EventOrderStatusDictView::create_view(std::move(v));
}

}  // namespace velvona::py
