#pragma once
// The values of the stream message classes as Python objects, the one
// exception type of element decoding, and the `data` argument of
// `from_msgpack`. Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "glue/convert.h"
#include "velvona/codec/values.h"
#include "velvona/stream/elementDecode.h"

namespace velvona::py {

// A new decimal.Decimal of the number's plain text, keeping its scale
// ("1.50"), copied from a kept one when the magnitude came lately
// (decimalCache.h).
PyObject *decimal_to_py(const codec::Decimal &d);

inline PyObject *stream_value_to_py(std::string_view v) { return to_py(v); }
inline PyObject *stream_value_to_py(const std::string &v) { return to_py(v); }
inline PyObject *stream_value_to_py(bool v) { return to_py(v); }
inline PyObject *stream_value_to_py(std::uint32_t v) { return to_py(v); }
inline PyObject *stream_value_to_py(std::int32_t v) { return to_py(v); }
inline PyObject *stream_value_to_py(std::uint64_t v) { return to_py(v); }
inline PyObject *stream_value_to_py(std::int64_t v) { return to_py(v); }
inline PyObject *stream_value_to_py(const codec::Decimal &v) { return decimal_to_py(v); }
inline PyObject *stream_value_to_py(const std::optional<codec::Decimal> &v) {
  if (!v) Py_RETURN_NONE;
  return decimal_to_py(*v);
}
inline PyObject *stream_value_to_py(const codec::Date &d) {
  return date_parts_into_pytuple(d.year, d.month, d.day);
}
inline PyObject *stream_value_to_py(const codec::TimeOfDay &t) {
  return time_parts_into_pytuple(t.hour, t.minute, t.second, t.microsecond);
}
template <class T, std::size_t N>
PyObject *stream_value_to_py(const std::array<T, N> &levels) {
  return list_of(levels, [](const T &v) { return stream_value_to_py(v); });
}
// The 7-tuple of a date at a time of day; the time's zone plays no part.
inline PyObject *datetime_to_py(const codec::Date &d, const codec::TimeOfDay &t) {
  return datetime_parts_into_pytuple(d.year, d.month, d.day, t.hour, t.minute, t.second, t.microsecond);
}

// The type that element decoding failures are raised as. It derives from
// BaseException directly, as a corrupt market-data message is no ordinary
// error of the caller's code. Created on first use; lives for the process.
PyObject *stream_decode_error_type();
// Raises it with `text`; returns null.
PyObject *raise_stream_decode_error(const std::string &text);
// Publishes it on the module as StreamDecodeError (not in __all__).
int add_stream_decode_error(PyObject *module);

// Formatting of the text forms: "2024-03-01", "09:00:05".
void append_date(std::string &out, const codec::Date &d);
void append_time(std::string &out, const codec::TimeOfDay &t);

}  // namespace velvona::py
