// Deal: a read-only result value; made only by the system.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using DealObject = cell_object<Deal>;

// Takes a shared borrow for as long as the text is built from the stored value.
PyObject *Deal_repr(PyObject *self) {
  self_ref<DealObject> me;
  if (!me.shared(self, Deal_spec)) return nullptr;
  return to_py(format_deal(me->value));
}

// Binds the object type and class spec once, so that the list below gives only field names. The
// list must close with VN_GETSET_END, since Python reads a getter table up to its end entry.
#define F_(name) VN_FIELD(DealObject, Deal_spec, name)
PyGetSetDef Deal_getset[] = {
    F_(seq), F_(price), F_(quantity), F_(ts), VN_GETSET_END,
};
#undef F_

PyType_Slot Deal_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<Deal_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Deal_spec = {
    .name = "Deal",
    .doc = "",
    .basicsize = sizeof(DealObject),
    .dealloc = dealloc<DealObject>,
    .own = {.getset = Deal_getset, .slots = Deal_slots},
};

PyObject *deal_into_py(Deal value) { return create<DealObject>(Deal_spec, std::move(value)); }

}  // namespace velvona::py
