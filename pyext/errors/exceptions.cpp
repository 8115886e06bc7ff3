#include "errors/exceptions.h"

#include <string>

#include "glue/moduleAdd.h"
#include "glue/pyclass.h"

namespace velvona::py {

namespace {

struct exception_row {
  const char *name;
  int velvona_base;     // index of the base in this table, or -1
  PyObject **builtin;   // address of the built-in base, or null
};

// `None` in the table means no such base.
#define VN_EXC_INDEX_None -1
#define VN_EXC_BUILTIN_None nullptr
#define VN_EXC_BUILTIN_(b) VN_EXC_BUILTIN_##b
#define VN_EXC_BUILTIN_Exception &PyExc_Exception
#define VN_EXC_BUILTIN_ConnectionError &PyExc_ConnectionError
#define VN_EXC_BUILTIN_TimeoutError &PyExc_TimeoutError
#define VN_EXC_BUILTIN_ValueError &PyExc_ValueError
#define VN_EXC_BUILTIN_TypeError &PyExc_TypeError
#define VN_EXC_BUILTIN_PermissionError &PyExc_PermissionError
#define VN_EXC_INDEX_(b) VN_EXC_INDEX_##b
#define VN_EXC_INDEX_VelvonaError static_cast<int>(ExceptionKind::VelvonaError)
#define VN_EXC_INDEX_AuthError static_cast<int>(ExceptionKind::AuthError)
#define VN_EXC_INDEX_CaError static_cast<int>(ExceptionKind::CaError)
#define VN_EXC_INDEX_ResponseError static_cast<int>(ExceptionKind::ResponseError)

#define VN_EXC_ROW_(name, base, builtin) {#name, VN_EXC_INDEX_(base), VN_EXC_BUILTIN_(builtin)},
const exception_row kRows[] = {VN_EXCEPTION_KINDS(VN_EXC_ROW_)};
#undef VN_EXC_ROW_
static_assert(std::size(kRows) == velvona::kExceptionKindCount);

PyObject *g_types[velvona::kExceptionKindCount] = {};  // live for the process

// A failure to make a type ends the module's start with one of these two
// texts, the host's own error as its cause.
constexpr const char kNewExceptionFailed[] = "Failed to initialize new exception type.";
constexpr const char kTypeCallFailed[] = "failed to create exception class";

PyObject *new_exception(const char *name, PyObject *base) {
  const std::string qualified = std::string("velvona.") + name;
  PyObject *t = PyErr_NewException(qualified.c_str(), base, nullptr);
  if (!t) raise_chained(kNewExceptionFailed);
  return t;
}

PyObject *create(int i) {
  const exception_row &row = kRows[i];
  // The root derives from a built-in only.
  if (row.velvona_base < 0) return new_exception(row.name, *row.builtin);
  PyObject *base = exception_type(static_cast<ExceptionKind>(row.velvona_base));
  if (!base) return nullptr;
  if (!row.builtin) return new_exception(row.name, base);
  // Two bases: built with type(name, (VelvonaError, builtin), {...}) so the
  // Velvona base comes first in the resolution order.
  PyObject *builtins = PyImport_ImportModule("builtins");
  PyObject *type_fn = builtins ? PyObject_GetAttrString(builtins, "type") : nullptr;
  Py_XDECREF(builtins);
  if (!type_fn) return raise_chained(kTypeCallFailed), nullptr;
  PyObject *result = nullptr;
  PyObject *bases = PyTuple_Pack(2, base, *row.builtin);
  PyObject *dict = PyDict_New();
  PyObject *mod = PyUnicode_FromString("velvona");
  if (bases && dict && mod && PyDict_SetItemString(dict, "__module__", mod) == 0) {
    result = PyObject_CallFunction(type_fn, "sOO", row.name, bases, dict);
  }
  Py_XDECREF(bases);
  Py_XDECREF(dict);
  Py_XDECREF(mod);
  Py_DECREF(type_fn);
  if (result && !PyType_Check(result)) Py_CLEAR(result);  // no cause: nothing failed
  if (!result) raise_chained(kTypeCallFailed);
  return result;
}

}  // namespace

PyObject *exception_type(ExceptionKind kind) {
  const int i = static_cast<int>(kind);
  if (!g_types[i]) {
    PyObject *t = create(i);
    if (!t) return nullptr;
    if (g_types[i]) {
      Py_DECREF(t);  // made meanwhile by a nested request
    } else {
      g_types[i] = t;
    }
  }
  return g_types[i];
}

int register_exception_types(PyObject *module) {
  for (int i = 0; i < velvona::kExceptionKindCount; ++i) {
    PyObject *t = exception_type(static_cast<ExceptionKind>(i));
    if (!t || module_add(module, kRows[i].name, t) < 0) return -1;
  }
  return 0;
}

PyObject *raise(ExceptionKind kind, std::string_view message) {
  PyObject *type = exception_type(kind);
  if (!type) return nullptr;
  PyObject *msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                       "replace");
  if (!msg) return nullptr;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

PyObject *raise(const velvona::PythonError &error) { return raise(error.kind, error.message); }

PyObject *exception_object(const velvona::PythonError &error) {
  PyObject *type = exception_type(error.kind);
  if (!type) return nullptr;
  PyObject *msg = PyUnicode_DecodeUTF8(error.message.data(),
                                       static_cast<Py_ssize_t>(error.message.size()), "replace");
  if (!msg) return nullptr;
  PyObject *exc = PyObject_CallOneArg(type, msg);
  Py_DECREF(msg);
  return exc;
}

}  // namespace velvona::py
