/*
 * Gives doubles as text in two forms: plain from codec::float_text, or with ".0" added when that
 * has no dot.
 */
#include "velvona/types/floatText.h"

#include "velvona/codec/text.h"

namespace velvona {

std::string float_text_short(double v) { return codec::float_text(v); }

std::string format_float_value(double v) {
  std::string s = codec::float_text(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace velvona
