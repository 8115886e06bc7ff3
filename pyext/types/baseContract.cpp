// BaseContract: the identifying part of an instrument. It takes its
// security type and exchange as enum objects or as their value texts, and
// hands them out as texts.
#include "classes.h"
#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "types/getters.h"
#include "types/values.h"

namespace velvona::py {

namespace {

using BaseContractObject = cell_object<BaseContract>;

constexpr char kBaseContractDoc[] =
    "BaseContract(security_type, exchange, code, target_code=None)\n--\n\n";
// The signature is given just the name and the doc text, so the accepted parameters and their
// order come from the doc's first line. Changing that line means changing the size and indexes of
// a[] in BaseContract_new as well.
const signature BaseContract_new_sig("BaseContract", kBaseContractDoc);

// An enum object of the class, or one of its value texts.
template <class E>
bool enum_or_text(PyObject *o, py_enum kind, E &out) {
  std::uint8_t i = 0;
  // The index is cast straight to E, so the class behind kind and the C++ enum must number their
  // members alike.
  if (enum_index(o, kind, i)) {
    out = static_cast<E>(i);
    return true;
  }
  // The failed enum attempt may have left an exception set. It has to go before the text is tried,
  // or a successful parse would return a value with an error still pending.
  PyErr_Clear();
  const std::string cls = enum_class_name(kind);
  if (!PyUnicode_Check(o)) {
    raise(ExceptionKind::VelvonaTypeError, cls + " must be " + cls + " enum or string");
    return false;
  }
  Py_ssize_t n = 0;
  const char *u = PyUnicode_AsUTF8AndSize(o, &n);
  // Null comes, for instance, from a string with a lone surrogate, and Python's own error is then
  // kept. Otherwise the buffer belongs to the string object and must not be freed here.
  if (!u) return false;
  const std::string_view text(u, static_cast<std::size_t>(n));
  if (!enum_parse(kind, text, i)) {
    raise(ExceptionKind::VelvonaValueError, "Invalid " + cls + ": " + std::string(text));
    return false;
  }
  out = static_cast<E>(i);
  return true;
}

PyObject *BaseContract_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[4];
  if (!BaseContract_new_sig.match(args, kwargs, a)) return nullptr;
  BaseContract v;
  // The code and target code are converted before the enums, so a call with both a bad code and a
  // bad exchange reports the code.
  if (!arg(a[2], "code", v.code) || !arg(a[3], "target_code", v.target_code)) return nullptr;
  if (!enum_or_text(a[0], py_enum::SecurityType, v.security_type) ||
      !enum_or_text(a[1], py_enum::Exchange, v.exchange)) {
    return nullptr;
  }
  return alloc<BaseContractObject>(type, std::move(v));
}

PyObject *BaseContract_security_type(PyObject *self, void *) {
  self_ref<BaseContractObject> me;
  if (!me.shared(self, BaseContract_spec)) return nullptr;
  return to_py(to_string(me->value.security_type));
}

PyObject *BaseContract_exchange(PyObject *self, void *) {
  self_ref<BaseContractObject> me;
  if (!me.shared(self, BaseContract_spec)) return nullptr;
  return to_py(to_string(me->value.exchange));
}

PyObject *BaseContract_repr(PyObject *self) {
  self_ref<BaseContractObject> me;
  if (!me.shared(self, BaseContract_spec)) return nullptr;
  return to_py(format_base_contract(me->value));
}

// The first two have getters of their own because they go through to_string; their null setters
// make assignment fail.
PyGetSetDef BaseContract_getset[] = {
    {"security_type", entry<BaseContract_security_type>, nullptr, nullptr, nullptr},
    {"exchange", entry<BaseContract_exchange>, nullptr, nullptr, nullptr},
    VN_FIELD(BaseContractObject, BaseContract_spec, code),
    VN_FIELD(BaseContractObject, BaseContract_spec, target_code),
    VN_GETSET_END,
};

PyType_Slot BaseContract_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<BaseContract_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<BaseContract_repr>)},
    {0, nullptr},
};

}  // namespace

class_spec BaseContract_spec = {
    .name = "BaseContract",
    .doc = kBaseContractDoc,
    .basicsize = sizeof(BaseContractObject),
    .dealloc = dealloc<BaseContractObject>,
    .own = {.getset = BaseContract_getset, .slots = BaseContract_slots},
};

PyObject *base_contract_into_py(BaseContract value) {
  return create<BaseContractObject>(BaseContract_spec, std::move(value));
}

bool contract_identity_from_py(PyObject *obj, BaseContract &out);  // contract.cpp

// A BaseContract is copied out under a shared borrow, so the result does not depend on the object
// afterwards. A Contract goes through its own reader, which may first have to load its row.
bool base_contract_from_py(PyObject *obj, BaseContract &out) {
  if (is_instance(obj, BaseContract_spec)) {
    self_ref<BaseContractObject> me;
    if (!me.shared(obj, BaseContract_spec)) return false;
    out = me->value;
    return true;
  }
  if (is_instance(obj, Contract_spec)) return contract_identity_from_py(obj, out);
  raise(ExceptionKind::VelvonaTypeError, "expected BaseContract or Contract");
  return false;
}

}  // namespace velvona::py
