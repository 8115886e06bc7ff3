#pragma once
// The read-only mapping views of order events and accounts. A view owns a
// private copy of one record and a fixed, ordered list of string keys;
// every lookup builds a new Python object from the copy. One template
// serves all views: a view class supplies its field table (key text and
// the conversion of that field) and its dictionary-literal text.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glue/args.h"
#include "glue/convert.h"
#include "glue/pyclass.h"

namespace velvona::py {

template <class T>
struct view_field {
  std::string_view key;
  PyObject *(*get)(const T &);  // new reference, or null with the error set
};

// The state of a key iterator: its own copy of the key texts.
struct dict_keys_iter_state {
  std::vector<std::string> keys;
  std::size_t pos = 0;
};
dict_keys_iter_state new_dict_keys_iter(std::span<const std::string_view> keys);
PyObject *dict_keys_iter_into_py(dict_keys_iter_state state);

// The members every view registers. `Traits` gives
//   static std::span<const view_field<T>> fields(const T &);
//   static std::string format(const T &);
template <class T, class Traits, class_spec &Spec>
struct dict_view {
  using Object = frozen_object<T>;

  static const T &value(PyObject *self) { return reinterpret_cast<Object *>(self)->value; }

  static bool check(PyObject *self) {
    if (is_instance(self, Spec)) return true;
    return not_instance(self, Spec.name);
  }

  // The key text of a key argument, or false with TypeError naming `key`.
  static bool key_text(PyObject *key, std::string_view &out) { return arg(key, "key", out); }

  // The value of `key`; KeyError(key) when it is not one of the view's keys.
  static PyObject *lookup(PyObject *self, PyObject *key) {
    std::string_view text;
    if (!key_text(key, text)) return nullptr;
    const T &v = value(self);
    for (const view_field<T> &f : Traits::fields(v)) {
      if (f.key == text) return f.get(v);
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }

  static PyObject *getitem(PyObject *self, PyObject *key) {
    if (!check(self)) return nullptr;
    return lookup(self, key);
  }

  static int contains(PyObject *self, PyObject *key) {
    if (!check(self)) return -1;
    std::string_view text;
    if (!key_text(key, text)) return -1;
    for (const view_field<T> &f : Traits::fields(value(self))) {
      if (f.key == text) return 1;
    }
    return 0;
  }

  static Py_ssize_t length(PyObject *self) {
    if (!check(self)) return -1;
    return static_cast<Py_ssize_t>(Traits::fields(value(self)).size());
  }

  static PyObject *iter(PyObject *self) {
    if (!check(self)) return nullptr;
    std::vector<std::string_view> keys;
    for (const view_field<T> &f : Traits::fields(value(self))) keys.push_back(f.key);
    return dict_keys_iter_into_py(new_dict_keys_iter(keys));
  }

  static PyObject *repr(PyObject *self) {
    if (!check(self)) return nullptr;
    return to_py(Traits::format(value(self)));
  }

  static PyObject *keys(PyObject *self, PyObject *) {
    if (!check(self)) return nullptr;
    return list_of(Traits::fields(value(self)),
                   [](const view_field<T> &f) { return to_py(f.key); });
  }

  static PyObject *values(PyObject *self, PyObject *) {
    if (!check(self)) return nullptr;
    const T &v = value(self);
    return list_of(Traits::fields(v), [&](const view_field<T> &f) { return f.get(v); });
  }

  static PyObject *items(PyObject *self, PyObject *) {
    if (!check(self)) return nullptr;
    const T &v = value(self);
    return list_of(Traits::fields(v), [&](const view_field<T> &f) -> PyObject * {
      PyObject *val = f.get(v);
      if (!val) return nullptr;
      return not_null(Py_BuildValue("(NN)", to_py(f.key), val));
    });
  }

  static inline const signature get_sig{Spec.name, "get($self, key, default=None)\n--\n\n"};

  static PyObject *get(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *a[2];
    if (!get_sig.match(args, nargs, kwnames, a)) return nullptr;
    if (!check(self)) return nullptr;
    PyObject *r = lookup(self, a[0]);
    if (r || !PyErr_ExceptionMatches(PyExc_KeyError)) return r;
    PyErr_Clear();
    PyObject *dflt = a[1] ? a[1] : Py_None;
    Py_INCREF(dflt);
    return dflt;
  }

  static inline PyMethodDef methods[] = {
      {"keys", method<keys>(), METH_NOARGS, "keys($self)\n--\n\n"},
      {"get", method<get>(), METH_FASTCALL | METH_KEYWORDS,
       "get($self, key, default=None)\n--\n\n"},
      {"values", method<values>(), METH_NOARGS, "values($self)\n--\n\n"},
      {"items", method<items>(), METH_NOARGS, "items($self)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyType_Slot slots[] = {
      {Py_mp_subscript, reinterpret_cast<void *>(entry<getitem>)},
      {Py_sq_contains, reinterpret_cast<void *>(entry<contains>)},
      {Py_mp_length, reinterpret_cast<void *>(entry<length>)},
      {Py_tp_iter, reinterpret_cast<void *>(entry<iter>)},
      {Py_tp_repr, reinterpret_cast<void *>(entry<repr>)},
      {Py_tp_str, reinterpret_cast<void *>(entry<repr>)},
      {0, nullptr},
  };

  static PyObject *create_view(T v) { return create<Object>(Spec, std::move(v)); }
};

#define VN_DICT_VIEW_SPEC(Name, View)                          \
  class_spec Name##_spec = {                                   \
      .name = #Name,                                           \
      .doc = "",                                               \
      .basicsize = sizeof(View::Object),                       \
      .dealloc = dealloc<View::Object>,                        \
      .own = {.methods = View::methods, .slots = View::slots}, \
  };

// Field conversions shared by the view tables.
template <class E, std::size_t N>
PyObject *text_of(const std::string_view (&texts)[N], E v) {
  return to_py(texts[static_cast<int>(v)]);
}

}  // namespace velvona::py
