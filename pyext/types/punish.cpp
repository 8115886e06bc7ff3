// Punish: the broker's list of punished securities, one list per column.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using PunishObject = cell_object<Punish>;

PyObject *Punish_str(PyObject *self) {
  self_ref<PunishObject> me;
  if (!me.shared(self, Punish_spec)) return nullptr;
  return to_py(format_punish_str(me->value));
}

PyObject *Punish_repr(PyObject *self) {
  self_ref<PunishObject> me;
  if (!me.shared(self, Punish_spec)) return nullptr;
  return to_py(format_punish_repr(me->value));
}

#define F_(name) VN_FIELD(PunishObject, Punish_spec, name)
PyGetSetDef Punish_getset[] = {
    F_(code),       F_(start_date),  F_(end_date),    F_(updated_at),     F_(interval),
    F_(unit_limit), F_(total_limit), F_(description), F_(announced_date), VN_GETSET_END,
};
#undef F_

PyType_Slot Punish_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<Punish_str>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<Punish_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Punish_spec = {
    .name = "Punish",
    .doc = "",
    .basicsize = sizeof(PunishObject),
    .dealloc = dealloc<PunishObject>,
    .own = {.getset = Punish_getset, .slots = Punish_slots},
};

PyObject *punish_into_py(Punish value) {
  return create<PunishObject>(Punish_spec, std::move(value));
}

}  // namespace velvona::py
