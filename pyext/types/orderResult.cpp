// OrderResult: a read-only result value; made only by the system.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using OrderResultObject = cell_object<OrderResult>;

// Takes shared access first and formats while me is in scope. Null tells Python that an exception
// is set, so a failed shared() has to leave one behind.
PyObject *OrderResult_repr(PyObject *self) {
  self_ref<OrderResultObject> me;
  if (!me.shared(self, OrderResult_spec)) return nullptr;
  return to_py(format_order_repr(me->value));
}

#define F_(name) VN_FIELD(OrderResultObject, OrderResult_spec, name)
// VN_GETSET_END must stay last, since Python reads the table up to its terminating entry.
PyGetSetDef OrderResult_getset[] = {
    F_(id),       F_(seqno),      F_(ordno),      F_(action),       F_(price),
    F_(quantity), F_(order_type), F_(price_type), F_(custom_field), VN_GETSET_END,
};
#undef F_

// No Py_tp_new is listed here, unlike StockOrder's slots; objects are made through
// order_result_into_py.
PyType_Slot OrderResult_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<OrderResult_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec OrderResult_spec = {
    .name = "OrderResult",
    .doc = "",
    .basicsize = sizeof(OrderResultObject),
    .dealloc = dealloc<OrderResultObject>,
    .own = {.getset = OrderResult_getset, .slots = OrderResult_slots},
};

PyObject *order_result_into_py(OrderResult value) {
  return create<OrderResultObject>(OrderResult_spec, std::move(value));
}

}  // namespace velvona::py
