// UsageOut: the API user's usage figures (connections, bytes, limit and
// remainder), read-only from Python.
#include "client/usageOut.h"

#include <fmt/format.h>

#include "classes.h"
#include "glue/convert.h"
#include "types/getters.h"

namespace velvona::py {

namespace {

using UsageOutObject = cell_object<UsageOut>;

// Reads the figures under a shared borrow and returns null if that borrow is refused. Figures 1,
// 500, 2000 and 1500 give "UsageOut(connections=1, bytes=500, limit_bytes=2000,
// remaining_bytes=1500)".
PyObject *UsageOut_repr(PyObject *self) {
  self_ref<UsageOutObject> me;
  if (!me.shared(self, UsageOut_spec)) return nullptr;
  const UsageOut &u = me->value;
  return to_py(fmt::format(
      "UsageOut(connections={}, bytes={}, limit_bytes={}, remaining_bytes={})", u.connections,
      u.bytes, u.limit_bytes, u.remaining_bytes));
}

// The end marker must stay last, as Python reads the table up to it.
PyGetSetDef UsageOut_getset[] = {
    VN_FIELD(UsageOutObject, UsageOut_spec, connections),
    VN_FIELD(UsageOutObject, UsageOut_spec, bytes),
    VN_FIELD(UsageOutObject, UsageOut_spec, limit_bytes),
    VN_FIELD(UsageOutObject, UsageOut_spec, remaining_bytes),
    VN_GETSET_END,
};

PyType_Slot UsageOut_slots[] = {
    // No str slot: str() falls back to the repr, the same text.
    {Py_tp_repr, reinterpret_cast<void *>(entry<UsageOut_repr>)},
    {0, nullptr},
};

}  // namespace

// The size and the dealloc must name the same object type that usage_out_into_py creates.
class_spec UsageOut_spec = {
    .name = "UsageOut",
    .doc = "",
    .basicsize = sizeof(UsageOutObject),
    .dealloc = dealloc<UsageOutObject>,
    .own = {.getset = UsageOut_getset, .slots = UsageOut_slots},
};

PyObject *usage_out_into_py(UsageOut value) {
  return create<UsageOutObject>(UsageOut_spec, std::move(value));
}

// Overwrites the figures in place, so whoever already holds the object sees the reply's values. It
// needs an exclusive borrow; when that is refused, the old figures stay untouched.
bool usage_out_fill(PyObject *obj, const UsageOut &value) {
  self_ref<UsageOutObject> me;
  if (!me.exclusive(obj, UsageOut_spec)) return false;
  me->value = value;
  return true;
}

}  // namespace velvona::py
