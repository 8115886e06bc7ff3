#pragma once
// The one debug-quoting routine: a text in double quotes with quotes,
// backslashes, \n, \r and \t escaped and other control characters written
// as \u{hex}. Where texts are shown differently, the difference is a field
// of QuoteForm, not another routine:
//
//   quoted("a\0b")                         "a\0b"      error texts, login records
//   quoted("a\0b", QuoteForm::codec())     "a\0b"      and C1 controls as \u{85}
//   quoted("a\0b", QuoteForm::traceback()) "a\u{0}b"   the callback error's traceback

#include <string>
#include <string_view>

namespace velvona {

struct QuoteForm {
  // NUL as \0; otherwise as \u{0}, like any other control character.
  bool nul_as_zero = true;
  // Read the text as UTF-8 and escape the C1 controls U+0080..U+009F (and a
  // lone byte of that value) as \u{80}..\u{9f}; otherwise bytes from 0x80
  // up are copied unchanged.
  bool escape_c1 = false;

  static constexpr QuoteForm text() { return {}; }
  static constexpr QuoteForm codec() { return {.nul_as_zero = true, .escape_c1 = true}; }
  static constexpr QuoteForm traceback() { return {.nul_as_zero = false, .escape_c1 = false}; }
};

void append_quoted(std::string &out, std::string_view text, QuoteForm form = QuoteForm::text());
std::string quoted(std::string_view text, QuoteForm form = QuoteForm::text());

}  // namespace velvona
