/*
 * Publishes functions and classes as module attributes, with module_add as the shared path for
 * public names. Private items go straight to PyModule_AddObjectRef and leave `__all__` alone.
 * Python errors mostly come back as -1, but a failed name creation or list append throws a panic,
 * so calls belong inside guard.
 */
#include "glue/moduleAdd.h"

#include "glue/panic.h"
#include "glue/pyclass.h"

namespace velvona::py {

namespace {
PyObject *g_all_name = nullptr;  // interned "__all__", made once
}

int module_add(PyObject *module, std::string_view name, PyObject *value) {
  if (!g_all_name) g_all_name = not_null(PyUnicode_InternFromString("__all__"));
  PyObject *text =
      not_null(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  PyObject *all = PyObject_GetAttr(module, g_all_name);
  if (!all) {
    // Only a missing `__all__` is replaced by a new list; any other lookup error goes back to the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(text);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttr(module, g_all_name, all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(text);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    Py_DECREF(all);
    Py_DECREF(text);
    return -1;
  }
  if (PyList_Append(all, text) < 0) {
    Py_DECREF(all);
    Py_DECREF(text);
    throw panic("could not append __name__ to __all__");
  }
  Py_DECREF(all);
  const int rc = PyObject_SetAttr(module, text, value);
  Py_DECREF(text);
  return rc;
}

int module_add_owned(PyObject *module, std::string_view name, PyObject *value) {
  const int rc = module_add(module, name, value);
  Py_XDECREF(value);
  return rc;
}

int module_add_functions(PyObject *module, PyMethodDef *defs, bool is_public) {
  PyObject *modname = PyModule_GetNameObject(module);
  if (!modname) return -1;
  for (PyMethodDef *def = defs; def->ml_name; ++def) {
    PyObject *fn = PyCFunction_NewEx(def, module, modname);
    if (!fn) {
      Py_DECREF(modname);
      return -1;
    }
    int rc;
    if (is_public) {
      // This call releases fn even on failure, while PyModule_AddObjectRef below takes its own
      // reference and leaves ours to drop.
      rc = module_add_owned(module, def->ml_name, fn);
    } else {
      rc = PyModule_AddObjectRef(module, def->ml_name, fn);
      Py_DECREF(fn);
    }
    if (rc < 0) {
      Py_DECREF(modname);
      return -1;
    }
  }
  Py_DECREF(modname);
  return 0;
}

int module_add_class(PyObject *module, class_spec &spec, bool is_public) {
  PyTypeObject *type = build_type(spec);
  if (!type) return -1;
  PyObject *obj = reinterpret_cast<PyObject *>(type);
  // The reference belongs to spec.type, which later build_type calls return again, so it must not
  // be handed to module_add_owned.
  return is_public ? module_add(module, spec.name, obj)
                   : PyModule_AddObjectRef(module, spec.name, obj);
}

}  // namespace velvona::py
