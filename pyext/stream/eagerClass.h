#pragma once
// The machinery of the six eagerly decoded stream classes: an object holds
// one record decoded whole by `from_msgpack`, and every attribute only
// converts a stored value. A class file lists its attributes:
//
//   VN_EAGER_ATTR(TickStkV1Record, TickSTKv1Core_spec, close)
//   VN_EAGER_ATTR_AS(TickFopV1Record, TickFOPv1Core_spec, underlying_price, target_kind_price)
//   VN_EAGER_DATETIME(TickStkV1Record, TickSTKv1Core_spec)
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>

#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "glue/pyclass.h"
#include "stream/streamValues.h"
#include "velvona/stream/eagerRecords.h"
#include "velvona/stream/streamErrors.h"

namespace velvona::py {

template <class R>
using EagerObject = cell_object<R>;

template <class R, class_spec &Spec, auto Member>
PyObject *eager_attr(PyObject *self, void *) {
  self_ref<EagerObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  return stream_value_to_py(me->value.*Member);
}

// The message's date at its time of day (the time's zone is not applied).
template <class R, class_spec &Spec>
PyObject *eager_datetime(PyObject *self, void *) {
  self_ref<EagerObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  return datetime_to_py(me->value.date, me->value.time);
}

// The attributes' names and values in declaration order.
template <class R, class_spec &Spec, auto &Getset>
PyObject *eager_to_dict(PyObject *self, PyObject *) {
  self_ref<EagerObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  PyObject *dict = not_null(PyDict_New());
  for (const PyGetSetDef &g : Getset) {
    if (!g.name) break;
    if (dict_set(dict, g.name, g.get(self, nullptr)) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// "{Name}(code='...', datetime=YYYY-MM-DD HH:MM:SS, close=..., volume=...)".
template <class R, class_spec &Spec>
PyObject *eager_trade_repr(PyObject *self) {
  self_ref<EagerObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  const R &r = me->value;
  std::string s(Spec.name);
  s += "(code='";
  s += r.code;
  s += "', datetime=";
  append_date(s, r.date);
  s += ' ';
  append_time(s, r.time);
  s += ", close=";
  r.close.append_text(s);
  s += ", volume=";
  s += std::to_string(r.volume);
  s += ')';
  return to_py(s);
}

template <class R, class_spec &Spec>
PyObject *eager_code_repr(PyObject *self) {
  self_ref<EagerObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  std::string s(Spec.name);
  s += "(code='";
  s += me->value.code;
  s += "')";
  return to_py(s);
}

// from_msgpack(data): the bytes are read in place by the kind's record
// table. The quote kinds report a refused payload as the built-in
// ValueError, the others as VelvonaValueError (a ValueError too).
template <class R, class_spec &Spec, bool kBuiltinValueError>
PyObject *eager_from_msgpack(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const signature sig(Spec.name, "from_msgpack(data)\n--\n\n");
  PyObject *slots[1] = {nullptr};
  // The usual call, one positional argument, skips the general matching.
  if (nargs == 1 && !kwnames) {
    slots[0] = args[0];
  } else if (!sig.match(args, nargs, kwnames, slots)) {
    return nullptr;
  }
  std::span<const std::uint8_t> data;
  if (!from_py(slots[0], data)) {
    reword_argument_error("data");
    return nullptr;
  }
  auto decoded = stream::decode_message<R>(data);
  if (!decoded) {
    std::string text = stream::wrapped_text(stream::kParseText, decoded.error().text);
    if constexpr (kBuiltinValueError) {
      PyErr_SetString(PyExc_ValueError, text.c_str());
      return nullptr;
    } else {
      return raise(ExceptionKind::VelvonaValueError, text);
    }
  }
  return create<EagerObject<R>>(Spec, std::move(decoded).value());
}

}  // namespace velvona::py

#define VN_EAGER_ATTR_AS(R, Spec, Name, Member)                                                   \
  PyGetSetDef {                                                                                   \
    #Name, ::velvona::py::entry<::velvona::py::eager_attr<R, Spec, &R::Member>>, nullptr, nullptr, \
        nullptr                                                                                   \
  }
#define VN_EAGER_ATTR(R, Spec, Name) VN_EAGER_ATTR_AS(R, Spec, Name, Name)
#define VN_EAGER_DATETIME(R, Spec)                                                                \
  PyGetSetDef {                                                                                   \
    "datetime", ::velvona::py::entry<::velvona::py::eager_datetime<R, Spec>>, nullptr, nullptr,    \
        nullptr                                                                                   \
  }
// The attributes "open" to "fixed_trade_amount" of both stock trade kinds.
#define VN_EAGER_STK_TRADE_ATTRS(R, Spec) \
  VN_EAGER_ATTR(R, Spec, open), \
  VN_EAGER_ATTR(R, Spec, close), \
  VN_EAGER_ATTR(R, Spec, high), \
  VN_EAGER_ATTR(R, Spec, low), \
  VN_EAGER_ATTR(R, Spec, avg_price), \
  VN_EAGER_ATTR(R, Spec, amount), \
  VN_EAGER_ATTR(R, Spec, amount_sum), \
  VN_EAGER_ATTR(R, Spec, diff_price), \
  VN_EAGER_ATTR(R, Spec, volume), \
  VN_EAGER_ATTR(R, Spec, vol_sum), \
  VN_EAGER_ATTR(R, Spec, tick_type), \
  VN_EAGER_ATTR(R, Spec, diff_type), \
  VN_EAGER_ATTR(R, Spec, diff_rate), \
  VN_EAGER_ATTR(R, Spec, trade_bid_vol_sum), \
  VN_EAGER_ATTR(R, Spec, trade_ask_vol_sum), \
  VN_EAGER_ATTR(R, Spec, trade_bid_cnt), \
  VN_EAGER_ATTR(R, Spec, trade_ask_cnt), \
  VN_EAGER_ATTR(R, Spec, closing_oddlot_shares), \
  VN_EAGER_ATTR(R, Spec, fixed_trade_volume), \
  VN_EAGER_ATTR(R, Spec, closing_oddlot_close), \
  VN_EAGER_ATTR(R, Spec, closing_oddlot_amount), \
  VN_EAGER_ATTR(R, Spec, closing_oddlot_bid_price), \
  VN_EAGER_ATTR(R, Spec, closing_oddlot_ask_price), \
  VN_EAGER_ATTR(R, Spec, fixed_trade_amount)
