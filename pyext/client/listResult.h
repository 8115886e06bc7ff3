#pragma once
// A reply that is a list of records, each becoming its own Python object
// through Into, as a call's description (client/calls.h) gives it:
//
//   struct Snapshots : list_result<PySnapshot, snapshot_into_py> {
//     static constexpr char element[] = "Failed to append snapshot";
//     ...
//   };
//
// Velvona's holder is an empty list, returned at once in callback mode and
// filled there record by record (a record that cannot be made is logged
// with the description's `element` text and left out, client/worker.h);
// the blocking call and VelvonaAsync fail at the first such record.
// Lock held throughout.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "glue/gil.h"
#include "glue/panic.h"

namespace velvona::py {

template <class T, PyObject *(*Into)(T)> struct list_result {
  using record = T;
  static PyObject *holder() { return PyList_New(0); }
  // One record's object (new reference), or null with the error set.
  static PyObject *item_to_py(T &r) { return Into(std::move(r)); }
  static bool fill(PyObject *list, std::vector<T> &records) {
    for (T &r : records) {
      ref obj(Into(std::move(r)));
      if (!obj || PyList_Append(list, obj.get()) < 0) return false;
    }
    return true;
  }
  // Exactly one entry per record.
  static PyObject *to_py(std::vector<T> &records) {
    ref list(not_null(PyList_New(static_cast<Py_ssize_t>(records.size()))));
    Py_ssize_t i = 0;
    for (T &r : records) {
      PyObject *obj = Into(std::move(r));
      if (!obj) return nullptr;
      PyList_SET_ITEM(list.get(), i++, obj);
    }
    return list.release();
  }
};

}  // namespace velvona::py
