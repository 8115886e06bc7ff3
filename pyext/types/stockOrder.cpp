// StockOrder: the terms of a stock order as the caller states them.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using StockOrderObject = cell_object<StockOrder>;

// Python splits this text at the "--" line: the part before it becomes the class's text signature,
// so the leading name, the parentheses and the blank line after the marker must be kept.
constexpr char kStockOrderDoc[] =
    "StockOrder(action, price, quantity, price_type, order_type, order_lot=None, "
    "order_cond=None, daytrade_short=None, custom_field=None)\n--\n\n";
const signature StockOrder_new_sig("StockOrder", kStockOrderDoc);

PyObject *StockOrder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  // One slot per parameter in the order of kStockOrderDoc, from action at 0 to custom_field at 8.
  // Adding a parameter means changing the doc text, this size and the conversions together.
  PyObject *a[9];
  if (!StockOrder_new_sig.match(args, kwargs, a)) return nullptr;
  StockOrder v;
  // Parameter order decides which failure is reported.
  if (!enum_arg(a[0], "action", v.action) || !arg(a[1], "price", v.price) ||
      !arg(a[2], "quantity", v.quantity) || !enum_arg(a[3], "price_type", v.price_type) ||
      !enum_arg(a[4], "order_type", v.order_type) || !enum_arg(a[5], "order_lot", v.order_lot) ||
      !enum_arg(a[6], "order_cond", v.order_cond) ||
      !arg(a[7], "daytrade_short", v.daytrade_short) ||
      !arg(a[8], "custom_field", v.custom_field)) {
    // The || chain stops at the first conversion that fails, so with a bad action and a bad price
    // the error is about action.
    return nullptr;
  }
  // Allocates from the type Python passed in rather than from StockOrder_spec, so the new object
  // has the type that was called.
  return alloc<StockOrderObject>(type, std::move(v));
}

PyObject *StockOrder_repr(PyObject *self) {
  self_ref<StockOrderObject> me;
  if (!me.shared(self, StockOrder_spec)) return nullptr;
  return to_py(format_stock_order(me->value));
}

#define F_(name) VN_FIELD(StockOrderObject, StockOrder_spec, name)
PyGetSetDef StockOrder_getset[] = {
    F_(action),    F_(price),      F_(quantity),       F_(price_type),   F_(order_type),
    F_(order_lot), F_(order_cond), F_(daytrade_short), F_(custom_field), VN_GETSET_END,
};
#undef F_

PyType_Slot StockOrder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<StockOrder_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<StockOrder_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec StockOrder_spec = {
    .name = "StockOrder",
    .doc = kStockOrderDoc,
    .basicsize = sizeof(StockOrderObject),
    .dealloc = dealloc<StockOrderObject>,
    .own = {.getset = StockOrder_getset, .slots = StockOrder_slots},
};

// Copies the whole record out, so the caller's order does not depend on the Python object
// afterwards. On false, out is left as it was.
bool stock_order_from_py(PyObject *obj, StockOrder &out) {
  self_ref<StockOrderObject> me;
  if (!me.shared(obj, StockOrder_spec)) return false;
  out = me->value;
  return true;
}

}  // namespace velvona::py
