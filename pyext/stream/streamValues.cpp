/*
 * Turns decoded stream values into Python objects or text, and owns the exception for elements
 * that fail to decode. Raising that exception and publishing it on the module both go through one
 * lazily filled global, so Python code catches the very type that is raised.
 */
#include "stream/streamValues.h"

#include "glue/moduleAdd.h"
#include "stream/decimalCache.h"

namespace velvona::py {

PyObject *decimal_to_py(const codec::Decimal &d) { return cached_decimal_to_py(d); }

namespace {

PyObject *g_stream_decode_error = nullptr;  // kept for the process

// Keeps the last two decimal digits: 7 gives "07", 123 gives "23".
void put2(std::string &out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

PyObject *stream_decode_error_type() {
  if (!g_stream_decode_error) {
    g_stream_decode_error = PyErr_NewExceptionWithDoc(
        "velvona._core.StreamDecodeError",
        "An element of a stream message could not be decoded; other elements stay readable.",
        PyExc_BaseException, nullptr);
  }
  return g_stream_decode_error;
}

PyObject *raise_stream_decode_error(const std::string &text) {
  PyObject *type = stream_decode_error_type();
  if (!type) return nullptr;
  PyObject *msg = to_py(text);
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
  return nullptr;
}

int add_stream_decode_error(PyObject *module) {
  PyObject *type = stream_decode_error_type();
  if (!type) return -1;
  // PyModule_AddObjectRef takes its own reference, so the global keeps its own.
  return PyModule_AddObjectRef(module, "StreamDecodeError", type);
}

void append_date(std::string &out, const codec::Date &d) {
  std::string y = std::to_string(d.year);
  // Year 33 becomes "0033".
  if (y.size() < 4) out.append(4 - y.size(), '0');
  out += y;
  out += '-';
  put2(out, d.month);
  out += '-';
  put2(out, d.day);
}

// Microseconds are left out.
void append_time(std::string &out, const codec::TimeOfDay &t) {
  put2(out, t.hour);
  out += ':';
  put2(out, t.minute);
  out += ':';
  put2(out, t.second);
}

}  // namespace velvona::py
