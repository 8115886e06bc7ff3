// Notice: the broker's regulatory notices, one list per column.
#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using NoticeObject = cell_object<Notice>;

PyObject *Notice_str(PyObject *self) {
  self_ref<NoticeObject> me;
  if (!me.shared(self, Notice_spec)) return nullptr;
  return to_py(format_notice_str(me->value));
}

PyObject *Notice_repr(PyObject *self) {
  self_ref<NoticeObject> me;
  if (!me.shared(self, Notice_spec)) return nullptr;
  return to_py(format_notice_repr(me->value));
}

#define F_(name) VN_FIELD(NoticeObject, Notice_spec, name)
PyGetSetDef Notice_getset[] = {
    F_(code), F_(updated_at), F_(close), F_(reason), F_(announced_date), VN_GETSET_END,
};
#undef F_

PyType_Slot Notice_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<Notice_str>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<Notice_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec Notice_spec = {
    .name = "Notice",
    .doc = "",
    .basicsize = sizeof(NoticeObject),
    .dealloc = dealloc<NoticeObject>,
    .own = {.getset = Notice_getset, .slots = Notice_slots},
};

PyObject *notice_into_py(Notice value) {
  return create<NoticeObject>(Notice_spec, std::move(value));
}

}  // namespace velvona::py
