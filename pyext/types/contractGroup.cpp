// ContractGroup: the contracts of one security type that share an exchange
// or a category; item and attribute access find one by code or symbol.
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/contractViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using ContractGroupObject = cell_object<ContractGroupValue>;

// The contract, or null with `error`("Contract not found: {} in {}={}").
PyObject *lookup(PyObject *self, PyObject *key, const char *param, PyObject *error) {
  // Both access paths come through here and differ only in `param`, the name handed to the
  // argument conversion, and in `error`, the exception class raised on a miss.
  self_ref<ContractGroupObject> me;
  if (!me.shared(self, ContractGroup_spec)) return nullptr;
  ContractGroupValue &v = me->value;
  // The memo is asked before the key is converted. It holds only exact str keys that already gave
  // a contract, so a hit needs no further check, and a key first found by item access also answers
  // attribute access.
  if (PyObject *kept = v.memo.find(key)) return kept;
  std::string_view code;
  if (!arg(key, param, code)) return nullptr;
  // `v.column` and `v.value` narrow the search to this group, where a category passes both empty.
  PyObject *found =
      look_up_contract(v.table, *v.objects, v.security_type, v.column, v.value, code);
  if (found) v.memo.keep(key, found);
  // Null has two meanings here: with an error set, that error goes on to the caller; without one
  // the contract is absent and the message is built, for instance "Contract not found: 2330 in
  // exchange=TSE".
  if (!found && !PyErr_Occurred()) {
    PyObject *msg =
        to_py("Contract not found: " + std::string(code) + " in " + v.column + "=" + v.value);
    PyErr_SetObject(error, msg);
    Py_DECREF(msg);
  }
  return found;
}

PyObject *ContractGroup_getitem(PyObject *self, PyObject *key) {
  return lookup(self, key, "code", PyExc_KeyError);
}

// The ordinary lookup runs first, so a real attribute wins over a contract with the same code or
// symbol. Only an AttributeError leads to the contract lookup, and a miss there raises
// AttributeError again, which `hasattr` and `getattr` with a default rely on.
PyObject *ContractGroup_getattro(PyObject *self, PyObject *name) {
  PyObject *found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return lookup(self, name, "name", PyExc_AttributeError);
}

PyObject *ContractGroup_repr(PyObject *self) {
  self_ref<ContractGroupObject> me;
  if (!me.shared(self, ContractGroup_spec)) return nullptr;
  const ContractGroupValue &v = me->value;
  return to_py(format_group(*v.table, v.security_type, v.column, v.value));
}

PyType_Slot ContractGroup_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void *>(entry<ContractGroup_getitem>)},
    {Py_tp_getattro, reinterpret_cast<void *>(entry<ContractGroup_getattro>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<ContractGroup_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ContractGroup_spec = {
    .name = "ContractGroup",
    .doc = "",
    .basicsize = sizeof(ContractGroupObject),
    .dealloc = dealloc<ContractGroupObject>,
    .own = {.slots = ContractGroup_slots},
};

PyObject *contract_group_into_py(ContractGroupValue value) {
  return create<ContractGroupObject>(ContractGroup_spec, std::move(value));
}

}  // namespace velvona::py
