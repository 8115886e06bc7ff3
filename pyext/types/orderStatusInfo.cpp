// OrderStatusInfo: a read-only result value; made only by the system.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using OrderStatusInfoObject = cell_object<OrderStatusInfo>;

// Same pattern as OrderResult_repr: the record is read under shared access, and a refusal becomes
// a null return rather than a partial text.
PyObject *OrderStatusInfo_repr(PyObject *self) {
  self_ref<OrderStatusInfoObject> me;
  if (!me.shared(self, OrderStatusInfo_spec)) return nullptr;
  return to_py(format_order_status_repr(me->value));
}

#define F_(name) VN_FIELD(OrderStatusInfoObject, OrderStatusInfo_spec, name)
// Each name is both the record member and the Python attribute, so renaming a member of
// OrderStatusInfo changes what scripts see. The end entry stops Python's walk over the table.
PyGetSetDef OrderStatusInfo_getset[] = {
    F_(id),
    F_(status),
    F_(status_code),
    F_(order_datetime),
    F_(msg),
    F_(modified_time),
    F_(modified_price),
    F_(order_quantity),
    F_(deal_quantity),
    F_(cancel_quantity),
    VN_GETSET_END,
};
#undef F_

PyType_Slot OrderStatusInfo_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<OrderStatusInfo_repr>)},
    {0, nullptr},
};

}  // namespace

// basicsize and dealloc must name the same object type that create uses below, or the memory
// reserved would not match the record built in it.
class_spec OrderStatusInfo_spec = {
    .name = "OrderStatusInfo",
    .doc = "",
    .basicsize = sizeof(OrderStatusInfoObject),
    .dealloc = dealloc<OrderStatusInfoObject>,
    .own = {.getset = OrderStatusInfo_getset, .slots = OrderStatusInfo_slots},
};

PyObject *order_status_into_py(OrderStatusInfo value) {
  return create<OrderStatusInfoObject>(OrderStatusInfo_spec, std::move(value));
}

}  // namespace velvona::py
