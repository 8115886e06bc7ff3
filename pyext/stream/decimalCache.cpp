#include "stream/decimalCache.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "glue/convert.h"

namespace velvona::py {

namespace {

using u128 = unsigned __int128;

constexpr unsigned kSlotBits = 10;

struct Slot {
  u128 mantissa = 0;
  std::uint8_t scale = 0;
  PyObject *magnitude = nullptr;  // strong; null: empty
};

struct Cache {
  std::array<Slot, std::size_t{1} << kSlotBits> slots{};
  PyObject *copy_abs = nullptr;     // decimal.Decimal.copy_abs, unbound
  PyObject *copy_negate = nullptr;  // decimal.Decimal.copy_negate, unbound
  // 0: not yet checked; 1: copies are new and exact; -1: they are not (an
  // unknown decimal module), so every read builds from the text.
  int usable = 0;
};

Cache g_cache;  // lock held; kept for the process

PyObject *from_text(const codec::Decimal &d) {
  std::string text;
  d.append_text(text);
  return decimal_from_text(text);
}

// Decimal(text) of d without its sign.
PyObject *magnitude_of(const codec::Decimal &d) {
  char text[codec::Decimal::kMaxMagnitudeText];
  const std::size_t n = d.write_magnitude(text);
  return decimal_from_text(std::string_view(text, n));
}

// Looks the two methods up and checks, once, that a copy is a new object
// of the same type and text. False with the error set when the decimal
// module cannot be used at all.
bool ready() {
  if (g_cache.usable) return true;
  PyObject *probe = decimal_from_text("-1.50");
  if (!probe) return false;
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(probe));
  PyObject *abs = PyObject_GetAttrString(type, "copy_abs");
  PyObject *neg = abs ? PyObject_GetAttrString(type, "copy_negate") : nullptr;
  bool good = false;
  if (neg) {
    PyObject *a = PyObject_CallOneArg(abs, probe);
    PyObject *b = a ? PyObject_CallOneArg(neg, a) : nullptr;
    PyObject *ta = a ? PyObject_Str(a) : nullptr;
    PyObject *tb = b ? PyObject_Str(b) : nullptr;
    good = tb && a != probe && b != a && b != probe && Py_TYPE(a) == Py_TYPE(probe) &&
           Py_TYPE(b) == Py_TYPE(probe) && PyUnicode_CompareWithASCIIString(ta, "1.50") == 0 &&
           PyUnicode_CompareWithASCIIString(tb, "-1.50") == 0;
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(ta);
    Py_XDECREF(tb);
  }
  Py_DECREF(probe);
  PyErr_Clear();  // a failed check only means the copies are not used
  if (good) {
    g_cache.copy_abs = abs;
    g_cache.copy_negate = neg;
    g_cache.usable = 1;
  } else {
    Py_XDECREF(abs);
    Py_XDECREF(neg);
    g_cache.usable = -1;
  }
  return true;
}

std::size_t slot_of(u128 mantissa, std::uint8_t scale) {
  const std::uint64_t lo = static_cast<std::uint64_t>(mantissa);
  const std::uint64_t hi = static_cast<std::uint64_t>(mantissa >> 64);
  const std::uint64_t h = (lo ^ (hi * 0xC2B2AE3D27D4EB4Full) ^ (std::uint64_t{scale} << 56)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> (64 - kSlotBits));
}

PyObject *copy_of(PyObject *magnitude, bool negative) {
  PyObject *method = negative ? g_cache.copy_negate : g_cache.copy_abs;
  return PyObject_Vectorcall(method, &magnitude, 1, nullptr);
}

}  // namespace

PyObject *cached_decimal_to_py(const codec::Decimal &d) {
  if (!ready()) return nullptr;
  if (g_cache.usable < 0) return from_text(d);
  const u128 mantissa = d.mantissa();
  const auto scale = static_cast<std::uint8_t>(d.scale());
  const bool negative = d.negative() && mantissa != 0;
  Slot &s = g_cache.slots[slot_of(mantissa, scale)];
  if (!s.magnitude || s.mantissa != mantissa || s.scale != scale) {
    PyObject *m = magnitude_of(d);
    if (!m) return nullptr;
    Py_XSETREF(s.magnitude, m);
    s.mantissa = mantissa;
    s.scale = scale;
    // A magnitude just built is itself the value of a non-negative read:
    // no read has it yet, and the next read of it gets a copy. With prices
    // that move on, most reads are of new magnitudes.
    if (!negative) return Py_NewRef(m);
  }
  return copy_of(s.magnitude, negative);
}

}  // namespace velvona::py
