#pragma once
// Watchlist as a Python object. Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "velvona/core/watchlist.h"

namespace velvona::py {

// A new Watchlist object; its `contracts` is a new list of new
// BaseContract objects, in the record's order.
PyObject *watchlist_into_py(const Watchlist &value);

}  // namespace velvona::py
