// Notice: the broker's regulatory notices, one list per column, kept as
// the reply's column table (columnClass.h).
#include "classes.h"
#include "types/columnClass.h"
#include "types/getters.h"
#include "types/marketData.h"

namespace velvona::py {

namespace {

#define F_(name) VN_TABLE_COLUMN(Notice, Notice_spec, name)
PyGetSetDef Notice_getset[] = {
    F_(code), F_(updated_at), F_(close), F_(reason), F_(announced_date), VN_GETSET_END,
};
#undef F_

PyType_Slot Notice_slots[] = {
    {Py_tp_str, VN_TABLE_LEN_TEXT(Notice, Notice_spec, code)},
    {Py_tp_repr, VN_TABLE_LENGTHS_TEXT(Notice, Notice_spec)},
    {0, nullptr},
};

}  // namespace

class_spec Notice_spec = {
    .name = "Notice",
    .doc = "",
    .basicsize = sizeof(TableObject<Notice>),
    .dealloc = dealloc<TableObject<Notice>>,
    .own = {.getset = Notice_getset, .slots = Notice_slots},
};

PyObject *notice_into_py(NoticeTable value) {
  return create<TableObject<Notice>>(Notice_spec, std::move(value));
}

}  // namespace velvona::py
