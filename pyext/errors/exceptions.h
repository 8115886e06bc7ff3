#pragma once
// The module's exception types and the one conversion of a library error
// into a Python exception. The hierarchy and the texts are the core
// library's error vocabulary (velvona/errors.h); this layer only makes the
// Python types and raises.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "velvona/errors.h"

namespace velvona::py {

using velvona::ExceptionKind;

// The type object (borrowed; lives for the process), created on first use
// together with its bases. Null with the error set only if creation failed.
PyObject *exception_type(ExceptionKind kind);

// Creates the 21 types and publishes them on the module, in order.
int register_exception_types(PyObject *module);

// Sets `kind(message)` as the current exception; returns null so that a
// body can `return py::raise(...)`.
PyObject *raise(ExceptionKind kind, std::string_view message);
PyObject *raise(const velvona::PythonError &error);

// The pending exception of a library failure, worded with `context` (the
// operation's name). Pure C++: any thread, no lock.
inline velvona::PythonError library_error_to_pyerr(const velvona::ClientError &error,
                                                   std::string_view context) {
  return velvona::to_python_error(error, context);
}

// An exception instance for `error` (new reference, or null with the
// error set), for awaitables and callbacks that take the exception itself.
PyObject *exception_object(const velvona::PythonError &error);

}  // namespace velvona::py
