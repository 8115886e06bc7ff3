// Punish: the broker's list of punished securities, one list per column,
// kept as the reply's column table (columnClass.h).
#include "classes.h"
#include "types/columnClass.h"
#include "types/getters.h"
#include "types/marketData.h"

namespace velvona::py {

namespace {

#define F_(name) VN_TABLE_COLUMN(Punish, Punish_spec, name)
PyGetSetDef Punish_getset[] = {
    F_(code),       F_(start_date),  F_(end_date),    F_(updated_at),     F_(interval),
    F_(unit_limit), F_(total_limit), F_(description), F_(announced_date), VN_GETSET_END,
};
#undef F_

PyType_Slot Punish_slots[] = {
    {Py_tp_str, VN_TABLE_LEN_TEXT(Punish, Punish_spec, code)},
    {Py_tp_repr, VN_TABLE_LENGTHS_TEXT(Punish, Punish_spec)},
    {0, nullptr},
};

}  // namespace

class_spec Punish_spec = {
    .name = "Punish",
    .doc = "",
    .basicsize = sizeof(TableObject<Punish>),
    .dealloc = dealloc<TableObject<Punish>>,
    .own = {.getset = Punish_getset, .slots = Punish_slots},
};

PyObject *punish_into_py(PunishTable value) {
  return create<TableObject<Punish>>(Punish_spec, std::move(value));
}

}  // namespace velvona::py
