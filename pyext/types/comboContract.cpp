// ComboContract: the legs of a combination order, copied in.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/values.h"

namespace velvona::py {

// Declared by hand, so both signatures must be kept equal to the definitions; a changed parameter
// type would show up only at link time.
PyObject *combo_base_into_py(ComboBase value);  // comboBase.cpp
bool combo_base_from_py(PyObject *obj, ComboBase &out);

namespace {

using ComboContractObject = cell_object<ComboContract>;

constexpr char kComboContractDoc[] = "ComboContract(legs)\n--\n\n";
const signature ComboContract_new_sig("ComboContract", kComboContractDoc);

PyObject *ComboContract_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[1];
  if (!ComboContract_new_sig.match(args, kwargs, a)) return nullptr;
  ComboContract v;
  // Each element goes through combo_base_from_py, which copies the leg, so changing the caller's
  // list later does not alter this contract. That converter knows nothing of the argument it
  // serves, so its error is reworded to name legs.
  if (!extract_vec(a[0], v.legs, combo_base_from_py)) {
    reword_argument_error("legs");
    return nullptr;
  }
  return alloc<ComboContractObject>(type, std::move(v));
}

PyObject *ComboContract_legs(PyObject *self, void *) {
  self_ref<ComboContractObject> me;
  if (!me.shared(self, ComboContract_spec)) return nullptr;
  // Builds a new list of new ComboBase objects on each read, since combo_base_into_py takes its
  // leg by value. Appending to the returned list therefore leaves the contract as it was.
  return list_of(me->value.legs, [](const ComboBase &b) { return combo_base_into_py(b); });
}

PyObject *ComboContract_repr(PyObject *self) {
  self_ref<ComboContractObject> me;
  if (!me.shared(self, ComboContract_spec)) return nullptr;
  return to_py(format_combo_contract(me->value));
}

// The all-null entry ends the table: CPython reads on until it meets a null name.
PyGetSetDef ComboContract_getset[] = {
    {"legs", entry<ComboContract_legs>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ComboContract_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<ComboContract_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<ComboContract_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ComboContract_spec = {
    .name = "ComboContract",
    .doc = kComboContractDoc,
    .basicsize = sizeof(ComboContractObject),
    .dealloc = dealloc<ComboContractObject>,
    .own = {.getset = ComboContract_getset, .slots = ComboContract_slots},
};

PyObject *combo_contract_into_py(ComboContract value) {
  return create<ComboContractObject>(ComboContract_spec, std::move(value));
}

// Used by ComboTrade's constructor. The legs are copied, so trade and contract share no state
// afterwards.
bool combo_contract_from_py(PyObject *obj, ComboContract &out) {
  self_ref<ComboContractObject> me;
  if (!me.shared(obj, ComboContract_spec)) return false;
  out = me->value;
  return true;
}

}  // namespace velvona::py
