#include "glue/convert.h"

namespace velvona::py {

PyObject *to_py_u128(unsigned __int128 v) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  return not_null(_PyLong_FromByteArray(bytes, 16, /*little_endian=*/1, /*is_signed=*/0));
}

namespace {
PyObject *tuple_of(std::initializer_list<PyObject *> items) {
  PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (!t) {
    for (PyObject *o : items) Py_DECREF(o);
    not_null(nullptr);
  }
  Py_ssize_t i = 0;
  for (PyObject *o : items) PyTuple_SET_ITEM(t, i++, o);
  return t;
}
}  // namespace

PyObject *date_parts_into_pytuple(std::int32_t year, std::uint8_t month, std::uint8_t day) {
  return tuple_of({to_py(year), to_py(std::uint32_t{month}), to_py(std::uint32_t{day})});
}

PyObject *time_parts_into_pytuple(std::uint8_t hour, std::uint8_t minute, std::uint8_t second,
                                  std::uint32_t fraction) {
  return tuple_of({to_py(std::uint32_t{hour}), to_py(std::uint32_t{minute}),
                   to_py(std::uint32_t{second}), to_py(fraction)});
}

PyObject *datetime_parts_into_pytuple(std::int32_t year, std::uint8_t month, std::uint8_t day,
                                      std::uint8_t hour, std::uint8_t minute, std::uint8_t second,
                                      std::uint32_t fraction) {
  return tuple_of({to_py(year), to_py(std::uint32_t{month}), to_py(std::uint32_t{day}),
                   to_py(std::uint32_t{hour}), to_py(std::uint32_t{minute}),
                   to_py(std::uint32_t{second}), to_py(fraction)});
}

int dict_set(PyObject *dict, std::string_view key, PyObject *value) {
  if (!value) return -1;
  PyObject *k = to_py(key);
  const int rc = PyDict_SetItem(dict, k, value);
  Py_DECREF(k);
  Py_DECREF(value);
  return rc;
}

PyObject *import_module(const char *name) {
  PyObject *text = not_null(PyUnicode_FromString(name));
  PyObject *mod = PyImport_Import(text);
  Py_DECREF(text);
  return mod;
}

namespace {
PyObject *g_decimal = nullptr;  // decimal.Decimal, kept for the process
// Its constructor, called directly when the class leaves initialisation to
// object's (C's decimal.Decimal does): the call through the class would only
// add a call of that no-op initialiser and the argument packing around it,
// a tenth of the cost of a decimal. Null: the class is called.
newfunc g_decimal_new = nullptr;
}  // namespace

PyObject *decimal_from_text(std::string_view text) {
  if (!g_decimal) {
    PyObject *mod = import_module("decimal");
    if (!mod) return nullptr;
    PyObject *cls = PyObject_GetAttrString(mod, "Decimal");
    Py_DECREF(mod);
    if (!cls) return nullptr;
    if (!PyType_Check(cls)) {
      Py_DECREF(cls);
      PyErr_SetString(PyExc_TypeError, "decimal.Decimal is not a class");
      return nullptr;
    }
    g_decimal = cls;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (type->tp_new && type->tp_init == PyBaseObject_Type.tp_init) g_decimal_new = type->tp_new;
  }
  PyObject *s = to_py(text);
  if (!g_decimal_new) {
    PyObject *r = PyObject_CallOneArg(g_decimal, s);
    Py_DECREF(s);
    return r;
  }
  PyObject *args = PyTuple_New(1);
  if (!args) {
    Py_DECREF(s);
    return nullptr;
  }
  PyTuple_SET_ITEM(args, 0, s);  // the tuple takes the reference
  PyObject *r = g_decimal_new(reinterpret_cast<PyTypeObject *>(g_decimal), args, nullptr);
  Py_DECREF(args);
  return r;
}

}  // namespace velvona::py
