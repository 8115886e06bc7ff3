// DictKeysIter: the key iterator of the mapping views, over its own copy
// of the key texts. Advancing takes an exclusive borrow, so two threads
// stepping one iterator at once get "Already borrowed" instead of a torn
// position.
#include "classes.h"
#include "glue/convert.h"
#include "types/dictView.h"

namespace velvona::py {

namespace {

using DictKeysIterObject = cell_object<dict_keys_iter_state>;

PyObject *DictKeysIter_iter(PyObject *self) {
  self_ref<DictKeysIterObject> me;
  if (!me.check(self, DictKeysIter_spec)) return nullptr;
  Py_INCREF(self);
  return self;
}

// Null without an exception is the end of the iteration; it stays there.
PyObject *DictKeysIter_next(PyObject *self) {
  self_ref<DictKeysIterObject> me;
  if (!me.exclusive(self, DictKeysIter_spec)) return nullptr;
  dict_keys_iter_state &st = me->value;
  if (st.pos >= st.keys.size()) return nullptr;
  return to_py(st.keys[st.pos++]);
}

PyType_Slot DictKeysIter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(entry<DictKeysIter_iter>)},
    {Py_tp_iternext, reinterpret_cast<void *>(entry<DictKeysIter_next>)},
    {0, nullptr},
};

}  // namespace

class_spec DictKeysIter_spec = {
    .name = "DictKeysIter",
    .doc = "",
    .basicsize = sizeof(DictKeysIterObject),
    .dealloc = dealloc<DictKeysIterObject>,
    .own = {.slots = DictKeysIter_slots},
};

dict_keys_iter_state new_dict_keys_iter(std::span<const std::string_view> keys) {
  dict_keys_iter_state st;
  st.keys.reserve(keys.size());
  for (std::string_view k : keys) st.keys.emplace_back(k);
  return st;
}

PyObject *dict_keys_iter_into_py(dict_keys_iter_state state) {
  return create<DictKeysIterObject>(DictKeysIter_spec, std::move(state));
}

}  // namespace velvona::py
