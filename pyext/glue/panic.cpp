#include "glue/panic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velvona::py {

namespace {
PyObject *g_panic_type = nullptr;  // lives for the process
}

PyObject *panic_exception_type() {
  if (!g_panic_type) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "velvona._core.PanicException",
        "An unrecoverable failure inside the native module.", PyExc_BaseException, nullptr);
    if (!g_panic_type) {
      // A panic of the boundary itself, with nothing left to raise it as.
      PyErr_Print();
      std::fprintf(stderr, "velvona: could not create the panic exception type\n"
                           "uncaught panic at ffi boundary\n");
      std::abort();
    }
  }
  return g_panic_type;
}

void raise_panic(const char *text) {
  PyObject *type = panic_exception_type();
  PyObject *msg = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
  if (!msg) {
    PyErr_SetString(type, kUnknownPanic);
    return;
  }
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

PyObject *checked(PyObject *result) {
  if (result || !PyErr_ExceptionMatches(panic_exception_type())) return result;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = kUnknownPanic;
  if (value) {
    if (PyObject *s = PyObject_Str(value)) {
      if (const char *u = PyUnicode_AsUTF8(s)) text = u;
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  std::fprintf(stderr, "velvona: a panic from Python code is resumed\n");
  PyErr_Restore(type, value, tb);
  PyErr_Print();  // prints the traceback and clears the error
  throw panic(text);
}

PyObject *not_null(PyObject *p) {
  if (p) return p;
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  throw panic("PyObject pointer is null");
}

namespace detail {

void report_unraisable_panic(const char *text) {
  // The object is already being destroyed, and a deallocation may run
  // while another exception is pending: keep that one.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  raise_panic(text);
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, tb);
}

}  // namespace detail

}  // namespace velvona::py
