#pragma once
// Native closures: Python function objects whose body is a C++ callable
// that owns captured data (the client's `on_*` decorators). The function
// holds a capsule that owns one block (its method definition, its name and
// the callable); the block goes when the last function object goes, and a
// captured Python reference is then released as py::ref releases it, so a
// closure may die on any thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>

namespace velvona::py {

// (args tuple, kwargs dict or null) -> new reference, or null with the
// exception set. Runs under the entry guard.
using closure_body = std::function<PyObject *(PyObject *args, PyObject *kwargs)>;

// A new function object named `name` (new reference, or null with the
// error set). `module` names the function's __module__ (may be null).
PyObject *make_closure(const char *name, closure_body body, PyObject *module = nullptr);

}  // namespace velvona::py
