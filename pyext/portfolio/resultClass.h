#pragma once
// The portfolio result classes: read-only values copied from one reply
// record each, with a short `str()` and a full `repr()`. Enumerated fields
// (direction, cond) read back as their texts ("Buy", "MarginTrading").
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "glue/convert.h"
#include "glue/pyclass.h"
#include "velvona/codec/record.h"
#include "velvona/types/floatText.h"

namespace velvona::py::portfolio {

// A field as the text forms write it: floats in their shortest form, enums
// as their texts, the rest as they are.
template <class T> auto text_of(const T &v) {
  if constexpr (std::is_floating_point_v<T>) {
    return float_text_short(v);
  } else if constexpr (std::is_enum_v<T>) {
    return codec::wire_text(v);
  } else {
    return std::string_view(v);
  }
}
inline std::int64_t text_of(std::int32_t v) { return v; }
inline std::int64_t text_of(std::int64_t v) { return v; }

template <class O, class_spec &Spec, auto Member> PyObject *getter(PyObject *self, void *) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  const auto &v = me->value.*Member;
  if constexpr (std::is_enum_v<std::remove_cvref_t<decltype(v)>>) {
    return to_py(codec::wire_text(v));
  } else {
    return to_py(v);
  }
}

// A text form of class Spec's object through `form(value)`.
template <class O, class_spec &Spec, std::string (*Form)(const decltype(O::value) &)>
PyObject *text_form(PyObject *self) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  return to_py(Form(me->value));
}

}  // namespace velvona::py::portfolio

#define VN_PF_FIELD(Obj, Spec, Field)                                                          \
  PyGetSetDef {                                                                                \
#Field, ::velvona::py::entry < ::velvona::py::portfolio::getter < Obj, Spec,             \
        &decltype(Obj::value)::Field>>, nullptr, nullptr, nullptr                              \
  }

// The class_spec `Name_spec` of object type `Obj` with getset table
// `Name_getset` and text forms `Name_str_text` / `Name_repr_text`.
#define VN_PF_CLASS(Name, Obj)                                                                 \
  namespace {                                                                                  \
  PyType_Slot Name##_slots[] = {                                                               \
      {Py_tp_str, reinterpret_cast<void *>(                                                    \
                      entry<portfolio::text_form<Obj, Name##_spec, Name##_str_text>>)},         \
      {Py_tp_repr, reinterpret_cast<void *>(                                                   \
                       entry<portfolio::text_form<Obj, Name##_spec, Name##_repr_text>>)},       \
      {0, nullptr},                                                                            \
  };                                                                                           \
  }                                                                                            \
  class_spec Name##_spec = {                                                                   \
      .name = #Name,                                                                           \
      .doc = "",                                                                               \
      .basicsize = sizeof(Obj),                                                                \
      .dealloc = dealloc<Obj>,                                                                 \
      .own = {.getset = Name##_getset, .slots = Name##_slots},                                 \
  };
