// Module definition of velvona._core: multi-phase initialisation with one
// execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/version.h"

namespace {

PyObject *get_version(PyObject *, PyObject *) {
  return PyUnicode_FromString(velvona::kVersion);
}

PyObject *hello_from_bin(PyObject *, PyObject *) {
  return PyUnicode_FromString("Hello from velvona!");
}

PyMethodDef module_functions[] = {
    {"hello_from_bin", hello_from_bin, METH_NOARGS, "hello_from_bin()\n--\n\n"},
    {"get_version", get_version, METH_NOARGS, "get_version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Adds an object under its name and appends the name to __all__.
int add_public(PyObject *module, const char *name, PyObject *obj) {
  PyObject *all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject *text = PyUnicode_FromString(name);
  int rc = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyModule_AddObjectRef(module, name, obj);
}

int init_core_module(PyObject *module) {
  for (PyMethodDef *def = module_functions; def->ml_name; ++def) {
    PyObject *fn = PyCFunction_NewEx(def, module, PyModule_GetNameObject(module));
    if (!fn) return -1;
    int rc = add_public(module, def->ml_name, fn);
    Py_DECREF(fn);
    if (rc < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)init_core_module},
    {0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&core_module); }
