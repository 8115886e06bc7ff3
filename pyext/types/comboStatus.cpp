// ComboStatus: the status of a combination order with its fills per leg.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using ComboStatusObject = cell_object<ComboStatus>;

// A new dict on every read: leg key -> new list of new Deal objects.
PyObject *ComboStatus_deals(PyObject *self, void *) {
  self_ref<ComboStatusObject> me;
  // The shared borrow lasts until the function returns, so the map being walked stays put while
  // Python objects are created.
  if (!me.shared(self, ComboStatus_spec)) return nullptr;
  PyObject *dict = not_null(PyDict_New());
  for (const auto &[leg, deals] : me->value.deals) {
    PyObject *list = list_of(deals, [](const Deal &d) { return deal_into_py(d); });
    // The list is not released here on either path, which relies on dict_set taking over its
    // reference. Releasing the dict on failure also frees the lists already stored in it.
    if (dict_set(dict, leg, list) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

PyObject *ComboStatus_repr(PyObject *self) {
  self_ref<ComboStatusObject> me;
  if (!me.shared(self, ComboStatus_spec)) return nullptr;
  return to_py(format_combo_status(me->value));
}

// Covers the fields that convert directly. The deals need a nested conversion, so they have a
// getter of their own in the table.
#define F_(name) VN_FIELD(ComboStatusObject, ComboStatus_spec, name)
PyGetSetDef ComboStatus_getset[] = {
    F_(id),
    F_(status),
    F_(status_code),
    F_(msg),
    F_(order_ts),
    F_(modified_ts),
    F_(modified_price),
    F_(order_quantity),
    F_(deal_quantity),
    F_(cancel_quantity),
    {"deals", entry<ComboStatus_deals>, nullptr, nullptr, nullptr},
    VN_GETSET_END,
};
#undef F_

// There is no Py_tp_new entry, unlike in ComboBase: a status is made from C++ through
// combo_status_into_py, not from constructor arguments.
PyType_Slot ComboStatus_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<ComboStatus_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ComboStatus_spec = {
    .name = "ComboStatus",
    .doc = "",
    .basicsize = sizeof(ComboStatusObject),
    .dealloc = dealloc<ComboStatusObject>,
    .own = {.getset = ComboStatus_getset, .slots = ComboStatus_slots},
};

PyObject *combo_status_into_py(ComboStatus value) {
  return create<ComboStatusObject>(ComboStatus_spec, std::move(value));
}

}  // namespace velvona::py
