// FuturesOrder: the terms of a futures or options order.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using FuturesOrderObject = cell_object<FuturesOrder>;

// Wraps a FuturesOrder struct in a Python class and reads it back out. Construction matches the
// call against the signature, fills a local struct argument by argument and moves it into a new
// object. The attributes have getters but no setters, and futures_order_from_py copies the struct
// out for C++ callers.
constexpr char kFuturesOrderDoc[] =
    "FuturesOrder(action, price, quantity, price_type, order_type, octype=None, "
    "custom_field=None)\n--\n\n";
const signature FuturesOrder_new_sig("FuturesOrder", kFuturesOrderDoc);

PyObject *FuturesOrder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  // One slot for each parameter in kFuturesOrderDoc, in that order; a new parameter needs a larger
  // array and a reader below.
  PyObject *a[7];
  if (!FuturesOrder_new_sig.match(args, kwargs, a)) return nullptr;
  FuturesOrder v;
  // The chain stops at the first failure, so with several bad arguments the leftmost is reported.
  // Enum arguments must be objects of their class, as enum_arg does not accept text.
  if (!enum_arg(a[0], "action", v.action) || !arg(a[1], "price", v.price) ||
      !arg(a[2], "quantity", v.quantity) || !enum_arg(a[3], "price_type", v.price_type) ||
      !enum_arg(a[4], "order_type", v.order_type) || !enum_arg(a[5], "octype", v.octype) ||
      !arg(a[6], "custom_field", v.custom_field)) {
    return nullptr;
  }
  return alloc<FuturesOrderObject>(type, std::move(v));
}

PyObject *FuturesOrder_repr(PyObject *self) {
  self_ref<FuturesOrderObject> me;
  if (!me.shared(self, FuturesOrder_spec)) return nullptr;
  return to_py(format_futures_order(me->value));
}

#define F_(name) VN_FIELD(FuturesOrderObject, FuturesOrder_spec, name)
PyGetSetDef FuturesOrder_getset[] = {
    F_(action),     F_(price),  F_(quantity),     F_(price_type),
    F_(order_type), F_(octype), F_(custom_field), VN_GETSET_END,
};
#undef F_

PyType_Slot FuturesOrder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<FuturesOrder_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<FuturesOrder_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec FuturesOrder_spec = {
    .name = "FuturesOrder",
    .doc = kFuturesOrderDoc,
    .basicsize = sizeof(FuturesOrderObject),
    .dealloc = dealloc<FuturesOrderObject>,
    .own = {.getset = FuturesOrder_getset, .slots = FuturesOrder_slots},
};

bool futures_order_from_py(PyObject *obj, FuturesOrder &out) {
  self_ref<FuturesOrderObject> me;
  if (!me.shared(obj, FuturesOrder_spec)) return false;
  // A copy, so `out` does not depend on the Python object's lifetime; on a failed check it is left
  // untouched.
  out = me->value;
  return true;
}

}  // namespace velvona::py
