#pragma once
// The value-enum classes of the module and AccountType. A value-enum
// object holds one variant index (0..n-1); other classes hand enums out
// and take them in through these helpers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "velvona/codec/valueReaders.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/enums.h"

namespace velvona::py {

// One row per value-enum class, in the order of the class table in enums.cpp.
enum class py_enum : std::uint8_t {
  SecurityType,
  Exchange,
  ScannerType,
  TicksQueryType,
  TickType,
  ChangeType,
  Unit,
  Action,
  OrderType,
  PriceType,
  StockPriceType,
  FuturesPriceType,
  MarketType,
  OrderState,
  OrderStatus,
  FuturesOCType,
  StockOrderLot,
  StockOrderCond,
  OpType,
  CallPut,
};

// A new object of the class holding `index` (null with the error set).
PyObject *new_enum(py_enum kind, std::uint8_t index);
// The index of `obj` after checking its class; TypeError
// "'{type}' object is not an instance of '{Class}'" otherwise.
bool enum_index(PyObject *obj, py_enum kind, std::uint8_t &out);
// The index whose accepted text is exactly `text`, or false.
bool enum_parse(py_enum kind, std::string_view text, std::uint8_t &out);
const char *enum_class_name(py_enum kind);
std::string_view enum_variant_name(py_enum kind, std::uint8_t index);
std::string_view enum_value_text(py_enum kind, std::uint8_t index);
// "<Class.name: 'value'>"
std::string enum_repr(py_enum kind, std::uint8_t index);

// The library enum type of each class.
template <class E>
struct py_enum_of;
#define VN_PY_ENUM_OF_(Type, Kind)                  \
  template <>                                       \
  struct py_enum_of<Type> {                         \
    static constexpr py_enum value = py_enum::Kind; \
  };
VN_PY_ENUM_OF_(velvona::SecurityType, SecurityType)
VN_PY_ENUM_OF_(velvona::Exchange, Exchange)
VN_PY_ENUM_OF_(velvona::ScannerType, ScannerType)
VN_PY_ENUM_OF_(codec::TicksQueryType, TicksQueryType)
VN_PY_ENUM_OF_(codec::TickType, TickType)
VN_PY_ENUM_OF_(codec::ChangeType, ChangeType)
VN_PY_ENUM_OF_(codec::Unit, Unit)
VN_PY_ENUM_OF_(codec::Action, Action)
VN_PY_ENUM_OF_(codec::OrderType, OrderType)
VN_PY_ENUM_OF_(codec::PriceType, PriceType)
VN_PY_ENUM_OF_(codec::StockPriceType, StockPriceType)
VN_PY_ENUM_OF_(codec::FuturesPriceType, FuturesPriceType)
VN_PY_ENUM_OF_(codec::MarketType, MarketType)
VN_PY_ENUM_OF_(velvona::OrderState, OrderState)
VN_PY_ENUM_OF_(codec::Status, OrderStatus)
VN_PY_ENUM_OF_(codec::FuturesOCType, FuturesOCType)
VN_PY_ENUM_OF_(codec::StockOrderLot, StockOrderLot)
VN_PY_ENUM_OF_(codec::StockOrderCond, StockOrderCond)
VN_PY_ENUM_OF_(codec::OpType, OpType)
VN_PY_ENUM_OF_(codec::CallPut, CallPut)
#undef VN_PY_ENUM_OF_

template <class E>
PyObject *enum_to_py(E v) {
  return new_enum(py_enum_of<E>::value, static_cast<std::uint8_t>(v));
}
template <class E>
PyObject *enum_to_py(const std::optional<E> &v) {
  if (!v) Py_RETURN_NONE;
  return enum_to_py(*v);
}
template <class E>
std::string enum_repr(E v) {
  return enum_repr(py_enum_of<E>::value, static_cast<std::uint8_t>(v));
}
// An enum argument: an object of the class only, never its text. Absent
// (null) keeps `out`; the error is worded "argument '{name}': ...".
template <class E>
bool enum_arg(PyObject *o, const char *name, E &out);
template <class E>
bool enum_arg(PyObject *o, const char *name, std::optional<E> &out);

// AccountType: one object per variant for the process (borrowed).
PyObject *account_type_object(codec::AccountType v);
// The variant of an AccountType object, or false (not one).
bool account_type_of(PyObject *obj, codec::AccountType &out);

}  // namespace velvona::py

#include "glue/args.h"

namespace velvona::py {

template <class E>
bool enum_arg(PyObject *o, const char *name, E &out) {
  if (!o) return true;
  std::uint8_t i = 0;
  if (!enum_index(o, py_enum_of<E>::value, i)) return reword_argument_error(name);
  out = static_cast<E>(i);
  return true;
}
template <class E>
bool enum_arg(PyObject *o, const char *name, std::optional<E> &out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  E v{};
  if (!enum_arg(o, name, v)) return false;
  out = v;
  return true;
}

}  // namespace velvona::py
