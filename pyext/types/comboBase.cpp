// ComboBase: one leg of a combination order.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using ComboBaseObject = cell_object<ComboBase>;

constexpr char kComboBaseDoc[] =
    "ComboBase(action, security_type, exchange, code, symbol=None, category=None, "
    "delivery_month=None, strike_price=None, option_right=None)\n--\n\n";
// Parsed from the doc text, whose nine parameters must stay in step with the a[0] to a[8] used by
// ComboBase_new.
const signature ComboBase_new_sig("ComboBase", kComboBaseDoc);

PyObject *ComboBase_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[9];
  if (!ComboBase_new_sig.match(args, kwargs, a)) return nullptr;
  ComboBase v;
  // The chain stops at the first failure, in parameter order: with both a bad action and a bad
  // code, the error concerns the action. No Python object has been allocated by then, so there is
  // nothing to release.
  if (!enum_arg(a[0], "action", v.action) || !enum_arg(a[1], "security_type", v.security_type) ||
      !enum_arg(a[2], "exchange", v.exchange) || !arg(a[3], "code", v.code) ||
      !arg(a[4], "symbol", v.symbol) || !arg(a[5], "category", v.category) ||
      !arg(a[6], "delivery_month", v.delivery_month) ||
      !arg(a[7], "strike_price", v.strike_price) || !arg(a[8], "option_right", v.option_right)) {
    return nullptr;
  }
  return alloc<ComboBaseObject>(type, std::move(v));
}

PyObject *ComboBase_repr(PyObject *self) {
  self_ref<ComboBaseObject> me;
  if (!me.shared(self, ComboBase_spec)) return nullptr;
  return to_py(format_combo_base(me->value));
}

// Fills in the object type and spec that each entry shares. It is undefined right after the table,
// so the short name cannot leak into later code.
#define F_(name) VN_FIELD(ComboBaseObject, ComboBase_spec, name)
PyGetSetDef ComboBase_getset[] = {
    F_(action),   F_(security_type),  F_(exchange),     F_(code),         F_(symbol),
    F_(category), F_(delivery_month), F_(strike_price), F_(option_right), VN_GETSET_END,
};
#undef F_

PyType_Slot ComboBase_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<ComboBase_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<ComboBase_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ComboBase_spec = {
    .name = "ComboBase",
    .doc = kComboBaseDoc,
    .basicsize = sizeof(ComboBaseObject),
    .dealloc = dealloc<ComboBaseObject>,
    .own = {.getset = ComboBase_getset, .slots = ComboBase_slots},
};

PyObject *combo_base_into_py(ComboBase value) {
  return create<ComboBaseObject>(ComboBase_spec, std::move(value));
}

// Has the shape extract_vec expects of an element converter, which is how ComboContract uses it
// for each leg. When the borrow is refused, out is left untouched; otherwise it receives a copy
// that outlives the borrow.
bool combo_base_from_py(PyObject *obj, ComboBase &out) {
  self_ref<ComboBaseObject> me;
  if (!me.shared(obj, ComboBase_spec)) return false;
  out = me->value;
  return true;
}

}  // namespace velvona::py
