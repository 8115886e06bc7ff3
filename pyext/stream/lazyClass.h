#pragma once
// The machinery of the six lazily decoded stream classes, generated from a
// kind's element table: each class is an object holding one LazyRecord,
// its attributes decode their element on first read through the record's
// cache, and `to_dict`, `repr()` and `datetime` go through the same caches.
// A class file lists its attributes, its `to_dict` keys and its repr form:
//
//   VN_LAZY_ATTR(kTickStkV1, TickSTKv1_spec, "close")    an element
//   VN_LAZY_EXCHANGE(kTickStkV1, TickSTKv1_spec)         the record's exchange
//   VN_LAZY_DATETIME(kTickStkV1, TickSTKv1_spec)         date at time
//   VN_LAZY_KEY(kTickStkV1, "close")                     a to_dict entry
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>

#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "glue/pyclass.h"
#include "stream/lazyPool.h"
#include "stream/streamValues.h"
#include "types/enums.h"
#include "velvona/stream/lazyRecord.h"

namespace velvona::py {

// One value of a record as a new Python object, or null with the error set.
template <const auto &T>
using LazyValueFn = PyObject *(*)(stream::LazyRecord<T> &);

template <const auto &T, std::size_t K>
PyObject *lazy_element(stream::LazyRecord<T> &r) {
  std::string error;
  const auto *v = r.template get<K>(error);
  if (!v) return raise_stream_decode_error(error);
  return stream_value_to_py(*v);
}

template <const auto &T>
PyObject *lazy_exchange(stream::LazyRecord<T> &r) {
  return enum_to_py(r.exchange());
}

// Reads `date` first and then `time`, each through its own cache.
template <const auto &T>
PyObject *lazy_datetime(stream::LazyRecord<T> &r) {
  std::string error;
  const auto *d = r.template get<stream::element_index(T, "date")>(error);
  if (!d) return raise_stream_decode_error(error);
  const auto *t = r.template get<stream::element_index(T, "time")>(error);
  if (!t) return raise_stream_decode_error(error);
  return datetime_to_py(*d, *t);
}

template <const auto &T, class_spec &Spec, LazyValueFn<T> Fn>
PyObject *lazy_attr(PyObject *self, void *) {
  self_ref<LazyObject<T>> me;
  if (!me.shared(self, Spec)) return nullptr;
  return Fn(me->value);
}

template <const auto &T>
struct LazyKey {
  const char *name;
  LazyValueFn<T> fn;
};

// The dict is filled key by key; the first failing value drops it, while
// the caches filled so far stay filled.
template <const auto &T, class_spec &Spec, const auto &Keys>
PyObject *lazy_to_dict(PyObject *self, PyObject *) {
  self_ref<LazyObject<T>> me;
  if (!me.shared(self, Spec)) return nullptr;
  PyObject *dict = not_null(PyDict_New());
  for (const LazyKey<T> &key : Keys) {
    if (dict_set(dict, key.name, key.fn(me->value)) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// "{Name}(code='...', date=YYYY-MM-DD, time=HH:MM:SS, close=..., volume=...[, high=..., low=...])",
// decoding date, time, code, close, volume (and high, low) in that order;
// the code is shown as it is, without escaping.
template <const auto &T, class_spec &Spec, bool kHighLow>
PyObject *lazy_trade_repr(PyObject *self) {
  using stream::element_index;
  self_ref<LazyObject<T>> me;
  if (!me.shared(self, Spec)) return nullptr;
  auto &r = me->value;
  std::string error;
  const auto *date = r.template get<element_index(T, "date")>(error);
  const auto *time = date ? r.template get<element_index(T, "time")>(error) : nullptr;
  const auto *code = time ? r.template get<element_index(T, "code")>(error) : nullptr;
  const auto *close = code ? r.template get<element_index(T, "close")>(error) : nullptr;
  const auto *volume = close ? r.template get<element_index(T, "volume")>(error) : nullptr;
  if (!volume) return raise_stream_decode_error(error);
  std::string s(T.name);
  s += "(code='";
  s += *code;
  s += "', date=";
  append_date(s, *date);
  s += ", time=";
  append_time(s, *time);
  s += ", close=";
  close->append_text(s);
  s += ", volume=";
  s += std::to_string(*volume);
  if constexpr (kHighLow) {
    const auto *high = r.template get<element_index(T, "high")>(error);
    const auto *low = high ? r.template get<element_index(T, "low")>(error) : nullptr;
    if (!low) return raise_stream_decode_error(error);
    s += ", high=";
    high->append_text(s);
    s += ", low=";
    low->append_text(s);
  }
  s += ')';
  return to_py(s);
}

// "{Name}(code='...')", decoding the code only.
template <const auto &T, class_spec &Spec>
PyObject *lazy_code_repr(PyObject *self) {
  self_ref<LazyObject<T>> me;
  if (!me.shared(self, Spec)) return nullptr;
  std::string error;
  const auto *code = me->value.template get<stream::element_index(T, "code")>(error);
  if (!code) return raise_stream_decode_error(error);
  std::string s(T.name);
  s += "(code='";
  s += *code;
  s += "')";
  return to_py(s);
}

// from_msgpack(data): the bytes are copied and indexed; the stock kinds
// take the exchange TSE (the futures/options kinds always have TAIFEX).
template <const auto &T, class_spec &Spec>
PyObject *lazy_from_msgpack(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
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
  auto built = stream::index_message<T>(data, Exchange::TSE);
  if (auto *err = std::get_if<stream::MessageIndexError>(&built)) {
    return raise(ExceptionKind::VelvonaValueError, stream::wrapped_text(stream::kCreateParserText, err->text()));
  }
  return LazyPool<T>::create(Spec, std::move(std::get<0>(built)));
}

}  // namespace velvona::py

#define VN_LAZY_ATTR(T, Spec, Name)                                                                 \
  PyGetSetDef {                                                                                     \
    Name, ::velvona::py::entry<::velvona::py::lazy_attr<T, Spec,                                    \
                                   &::velvona::py::lazy_element<T, ::velvona::stream::element_index( \
                                                                       T, Name)>>>,                 \
        nullptr, nullptr, nullptr                                                                   \
  }
#define VN_LAZY_EXCHANGE(T, Spec)                                                                   \
  PyGetSetDef {                                                                                     \
    "exchange", ::velvona::py::entry<::velvona::py::lazy_attr<T, Spec, &::velvona::py::lazy_exchange<T>>>, \
        nullptr, nullptr, nullptr                                                                   \
  }
#define VN_LAZY_DATETIME(T, Spec)                                                                   \
  PyGetSetDef {                                                                                     \
    "datetime", ::velvona::py::entry<::velvona::py::lazy_attr<T, Spec, &::velvona::py::lazy_datetime<T>>>, \
        nullptr, nullptr, nullptr                                                                   \
  }
// The two methods of every lazy class.
#define VN_LAZY_METHODS(T, Spec, Keys)                                                               \
  PyMethodDef {                                                                                      \
    "from_msgpack", ::velvona::py::method<::velvona::py::lazy_from_msgpack<T, Spec>>(),              \
        METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"                   \
  }                                                                                                  \
  , PyMethodDef{"to_dict", ::velvona::py::method<::velvona::py::lazy_to_dict<T, Spec, Keys>>(),    \
                METH_NOARGS, "to_dict($self)\n--\n\n"},                                              \
      PyMethodDef {                                                                                  \
    nullptr, nullptr, 0, nullptr                                                                     \
  }
#define VN_LAZY_KEY(T, Name) \
  ::velvona::py::LazyKey<T> { Name, &::velvona::py::lazy_element<T, ::velvona::stream::element_index(T, Name)> }
#define VN_LAZY_KEY_EXCHANGE(T) \
  ::velvona::py::LazyKey<T> { "exchange", &::velvona::py::lazy_exchange<T> }
#define VN_LAZY_KEY_DATETIME(T) \
  ::velvona::py::LazyKey<T> { "datetime", &::velvona::py::lazy_datetime<T> }
// The to_dict entries "open" to "fixed_trade_amount" of both stock trade kinds.
#define VN_LAZY_STK_TRADE_KEYS(T) \
  VN_LAZY_KEY(T, "open"), \
  VN_LAZY_KEY(T, "close"), \
  VN_LAZY_KEY(T, "high"), \
  VN_LAZY_KEY(T, "low"), \
  VN_LAZY_KEY(T, "avg_price"), \
  VN_LAZY_KEY(T, "amount"), \
  VN_LAZY_KEY(T, "amount_sum"), \
  VN_LAZY_KEY(T, "diff_price"), \
  VN_LAZY_KEY(T, "volume"), \
  VN_LAZY_KEY(T, "vol_sum"), \
  VN_LAZY_KEY(T, "tick_type"), \
  VN_LAZY_KEY(T, "diff_type"), \
  VN_LAZY_KEY(T, "diff_rate"), \
  VN_LAZY_KEY(T, "trade_bid_vol_sum"), \
  VN_LAZY_KEY(T, "trade_ask_vol_sum"), \
  VN_LAZY_KEY(T, "trade_bid_cnt"), \
  VN_LAZY_KEY(T, "trade_ask_cnt"), \
  VN_LAZY_KEY(T, "closing_oddlot_shares"), \
  VN_LAZY_KEY(T, "fixed_trade_volume"), \
  VN_LAZY_KEY(T, "closing_oddlot_close"), \
  VN_LAZY_KEY(T, "closing_oddlot_amount"), \
  VN_LAZY_KEY(T, "closing_oddlot_bid_price"), \
  VN_LAZY_KEY(T, "closing_oddlot_ask_price"), \
  VN_LAZY_KEY(T, "fixed_trade_amount")
