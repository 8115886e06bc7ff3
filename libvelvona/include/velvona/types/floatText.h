#pragma once
// Float texts of the value classes' text forms.

#include <string>

namespace velvona {

// Shortest decimal that reads back as the same double, never with an
// exponent: 2.0 -> "2", 1e-7 -> "0.0000001", "NaN", "inf", "-inf".
std::string float_text_short(double v);
// The same with ".0" appended when the text has no '.': 2.0 -> "2.0",
// NaN -> "NaN.0" (the contract and order-event texts).
std::string format_float_value(double v);

}  // namespace velvona
