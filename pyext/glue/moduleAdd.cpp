#include "glue/moduleAdd.h"

#include "glue/panic.h"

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

}  // namespace velvona::py
