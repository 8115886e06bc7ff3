#pragma once
// Attribute getters generated for stored fields: each takes a shared
// borrow of the receiver and converts one field into a new Python object
// (an enum field into a new enum object, an absent optional into None).
#include <optional>
#include <type_traits>
#include <vector>

#include "glue/convert.h"
#include "glue/pyclass.h"
#include "types/enums.h"

namespace velvona::py {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
PyObject *field_to_py(const T &v) {
  if constexpr (is_vector<T>::value) {
    return list_of(v, [](const auto &e) { return field_to_py(e); });
  } else if constexpr (std::is_enum_v<T>) {
    return enum_to_py(v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) Py_RETURN_NONE;
    return field_to_py(*v);
  } else {
    return to_py(v);
  }
}

template <class O, class_spec &Spec, auto Member>
PyObject *member_getter(PyObject *self, void *) {
  self_ref<O> me;
  if (!me.shared(self, Spec)) return nullptr;
  return field_to_py(me->value.*Member);
}

}  // namespace velvona::py

// {"field", getter} for a PyGetSetDef table of class `Obj` (spec `Spec`).
#define VN_FIELD(Obj, Spec, Field)                                           \
  PyGetSetDef {                                                              \
#Field, ::velvona::py::entry < ::velvona::py::member_getter < Obj, Spec, \
        &decltype(Obj::value)::Field>>, nullptr, nullptr, nullptr            \
  }
#define VN_GETSET_END \
  PyGetSetDef { nullptr, nullptr, nullptr, nullptr, nullptr }
