#pragma once
// Publishing names on the module: each add sets the attribute and appends
// the name to the module's `__all__` (created by the first add), so
// `__all__` lists the public names in the order they were added.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace velvona::py {

struct class_spec;

// Leaves the caller's reference to `value` untouched. 0 or -1 (set).
int module_add(PyObject *module, std::string_view name, PyObject *value);
// Takes over the caller's reference, whether the add succeeds or not.
int module_add_owned(PyObject *module, std::string_view name, PyObject *value);


// The functions of `defs` (up to its zero entry), bound to the module; a
// public one also goes to `__all__`. 0 or -1 (set).
int module_add_functions(PyObject *module, PyMethodDef *defs, bool is_public);
// The class's type, built on first use; a public one also goes to `__all__`.
int module_add_class(PyObject *module, class_spec &spec, bool is_public);

}  // namespace velvona::py
