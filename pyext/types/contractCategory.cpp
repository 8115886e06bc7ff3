// ContractCategory: the contracts of one security type. Item access finds
// a contract by code or symbol; attribute access, after the ordinary
// lookup fails, names a group (an exchange or a category).
#include "classes.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/contractViews.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using ContractCategoryObject = cell_object<ContractCategoryValue>;

PyObject *ContractCategory_getitem(PyObject *self, PyObject *key) {
  self_ref<ContractCategoryObject> me;
  if (!me.shared(self, ContractCategory_spec)) return nullptr;
  ContractCategoryValue &v = me->value;
  if (PyObject *kept = v.memo.find(key)) return kept;
  std::string_view code;
  if (!arg(key, "code", code)) return nullptr;
  PyObject *found = look_up_contract(v.table, *v.objects, v.security_type, {}, {}, code);
  if (found) v.memo.keep(key, found);
  if (!found && !PyErr_Occurred()) {
    PyObject *msg = to_py("Contract not found: " + std::string(code));
    PyErr_SetObject(PyExc_KeyError, msg);
    Py_DECREF(msg);
  }
  return found;
}

// The group named `name`, made on its first access and kept by name. A
// name is kept only after the ordinary lookup failed for it, and the type's
// attributes never change, so answering from the kept groups first gives
// what the ordinary lookup first would.
PyObject *ContractCategory_getattro(PyObject *self, PyObject *name) {
  self_ref<ContractCategoryObject> me;
  if (!me.shared(self, ContractCategory_spec)) return nullptr;
  ContractCategoryValue &v = me->value;
  if (v.groups && PyUnicode_CheckExact(name)) {
    if (PyObject *g = PyDict_GetItemWithError(v.groups.get(), name)) return Py_NewRef(g);
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  std::string_view group;
  if (!arg(name, "name", group)) return nullptr;
  const std::string column(grouping_column(v.security_type));
  for (const std::string &value : list_group_values(*v.table, v.security_type, column)) {
    if (value != group) continue;
    ref made(contract_group_into_py({v.security_type, column, value, v.table, v.objects}));
    if (!made) return nullptr;
    if (!v.groups) v.groups = ref(PyDict_New());
    if (!v.groups || PyDict_SetItem(v.groups.get(), name, made.get()) != 0) return nullptr;
    return made.release();
  }
  PyErr_SetString(PyExc_AttributeError, ("ContractCategory '" + v.security_type +
                                         "' has no group '" + std::string(group) + "'")
                                            .c_str());
  return nullptr;
}

PyObject *ContractCategory_repr(PyObject *self) {
  self_ref<ContractCategoryObject> me;
  if (!me.shared(self, ContractCategory_spec)) return nullptr;
  const ContractCategoryValue &v = me->value;
  return to_py(format_group_values(*v.table, v.security_type, grouping_column(v.security_type)));
}

PyType_Slot ContractCategory_slots[] = {
    {Py_mp_subscript, reinterpret_cast<void *>(entry<ContractCategory_getitem>)},
    {Py_tp_getattro, reinterpret_cast<void *>(entry<ContractCategory_getattro>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<ContractCategory_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec ContractCategory_spec = {
    .name = "ContractCategory",
    .doc = "",
    .basicsize = sizeof(ContractCategoryObject),
    .dealloc = dealloc<ContractCategoryObject>,
    .own = {.slots = ContractCategory_slots},
};

PyObject *contract_category_into_py(ContractCategoryValue value) {
  return create<ContractCategoryObject>(ContractCategory_spec, std::move(value));
}

}  // namespace velvona::py
