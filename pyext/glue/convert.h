#pragma once
// Conversions of the system's values into Python objects that many
// classes share. Lock held. A host constructor returning nothing for an
// int, float, str, tuple or list is fatal (panic); a failing decimal
// conversion or object creation is an ordinary error (null, set).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glue/args.h"
#include "glue/panic.h"

namespace velvona::py {

// Python values of the plain kinds (new references, never null).
inline PyObject *to_py(bool v) { return not_null(PyBool_FromLong(v)); }
inline PyObject *to_py(std::int32_t v) { return not_null(PyLong_FromLong(v)); }
// The unsigned values that fit go through the signed constructors, which
// make a one-digit int without counting its digits first.
static_assert(sizeof(long) > sizeof(std::uint32_t), "a u32 fits a long");
inline PyObject *to_py(std::uint32_t v) { return not_null(PyLong_FromLong(static_cast<long>(v))); }
inline PyObject *to_py(std::int64_t v) { return not_null(PyLong_FromLongLong(v)); }
inline PyObject *to_py(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) return not_null(PyLong_FromLongLong(static_cast<long long>(v)));
  return not_null(PyLong_FromUnsignedLongLong(v));
}
inline PyObject *to_py(double v) { return not_null(PyFloat_FromDouble(v)); }
inline PyObject *to_py(std::string_view v) {
  return not_null(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
inline PyObject *to_py(const std::string &v) { return to_py(std::string_view(v)); }
inline PyObject *to_py(const char *v) { return to_py(std::string_view(v)); }
// An unsigned 128-bit value as an exact int.
PyObject *to_py_u128(unsigned __int128 v);
template <class T> PyObject *to_py(const std::optional<T> &v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// A new list of `items`, each converted by `conv` (which returns a new
// reference or null with the exception set). Null when a conversion fails;
// the partly filled list is released.
template <class Range, class Conv> PyObject *list_of(const Range &items, Conv &&conv) {
  PyObject *list = not_null(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (const auto &item : items) {
    PyObject *v = conv(item);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, v);
  }
  if (i != PyList_GET_SIZE(list)) throw panic("list length does not match its source");
  return list;
}
// The same with each element converted by to_py.
template <class Range> PyObject *list_of(const Range &items) {
  return list_of(items, [](const auto &v) { return to_py(v); });
}

// Reads a sequence argument item by item into `out` with `item(obj, T&)`
// (false with the exception set). A str is refused (it would read as a
// sequence of characters); anything that fails the sequence check raises
// "'{type}' object is not an instance of 'Sequence'". The first failing
// item ends the reading with its error unchanged. The caller rewords the
// error with its parameter name (py::reword_argument_error).
template <class T, class F> bool extract_vec(PyObject *obj, std::vector<T> &out, F &&item) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) return not_instance(obj, "Sequence");
  out.clear();
  const Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) {
    PyErr_Clear();  // a sequence without a length still iterates
  } else {
    out.reserve(static_cast<std::size_t>(n));
  }
  PyObject *it = PyObject_GetIter(obj);
  if (!it) return false;
  while (PyObject *o = PyIter_Next(it)) {
    T v{};
    const bool ok = item(o, v);
    Py_DECREF(o);
    if (!ok) {
      Py_DECREF(it);
      out.clear();
      return false;
    }
    out.push_back(std::move(v));
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) {
    out.clear();
    return false;
  }
  return true;
}

// dict[key] = value, taking over the reference to `value` (null: the
// value's conversion failed, its error stays set). 0 or -1 (set).
int dict_set(PyObject *dict, std::string_view key, PyObject *value);

// Dates and times reach Python as tuples of int:
// (year, month, day), (hour, minute, second, fraction) and all seven.
PyObject *date_parts_into_pytuple(std::int32_t year, std::uint8_t month, std::uint8_t day);
PyObject *time_parts_into_pytuple(std::uint8_t hour, std::uint8_t minute, std::uint8_t second,
                                  std::uint32_t fraction);
PyObject *datetime_parts_into_pytuple(std::int32_t year, std::uint8_t month, std::uint8_t day,
                                      std::uint8_t hour, std::uint8_t minute, std::uint8_t second,
                                      std::uint32_t fraction);

// The module of that name (new reference), or null with the import's
// error. Caches nothing: the host's module table makes it cheap.
PyObject *import_module(const char *name);

// `decimal.Decimal(text)`; the class is looked up on first use and kept
// (a failed lookup is retried next time). `text` is the decimal's plain
// form, e.g. "12.50" or "-3".
PyObject *decimal_from_text(std::string_view text);

}  // namespace velvona::py
