#pragma once
// Text helpers shared by the reader's failure messages and the value text
// forms: UTF-8 checking with the fault's position, quoting with escapes, and
// the shortest round-trip float text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velvona/quoted.h"

namespace velvona::codec {

// Where a byte run stops being UTF-8. error_len is the length of the bad
// sequence (1 to 3), or 0 when the input ends inside a sequence.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  int error_len = 0;
};

// True when all of [s, s+n) is UTF-8; otherwise fills `fault`.
bool utf8_check(const std::uint8_t* s, std::size_t n, Utf8Fault* fault = nullptr);
inline bool utf8_check(std::string_view s, Utf8Fault* fault = nullptr) {
  return utf8_check(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), fault);
}
// "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 3".
std::string utf8_fault_text(const Utf8Fault& fault);
// The bytes as text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The debug form of a decoded text: the one quoting routine in its codec
// form (C1 controls escaped too).
inline void append_quoted(std::string& out, std::string_view s) {
  velvona::append_quoted(out, s, QuoteForm::codec());
}
inline std::string quoted(std::string_view s) { return velvona::quoted(s, QuoteForm::codec()); }

// Shortest decimal text that reads back to the same value, never with an
// exponent: 2.0 -> "2", 1.5 -> "1.5", 1e21 -> "1000000000000000000000";
// "NaN", "inf", "-inf" for the non-finite values. The float overload keeps
// single precision (0.1f -> "0.1").
void append_float(std::string& out, double v);
void append_float(std::string& out, float v);
std::string float_text(double v);
std::string float_text(float v);
// The same with ".0" appended to a finite value whose text has no '.':
// 2.0 -> "2.0". This is how a met float is shown in failure texts.
std::string float_text_point(double v);

}  // namespace velvona::codec
