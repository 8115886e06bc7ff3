#pragma once
// UsageOut as a Python object: made empty by the blocking usage (and filled
// in place when callback mode's reply arrives) or made from a reply. Lock
// held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/core/apiRecords.h"

namespace velvona::py {

PyObject *usage_out_into_py(UsageOut value);
// Writes the reply's values into a UsageOut object; false with the borrow
// error set when the object is borrowed elsewhere.
bool usage_out_fill(PyObject *obj, const UsageOut &value);

}  // namespace velvona::py
