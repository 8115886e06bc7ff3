// The one debug-quoting routine, in each of its forms, from one table.

#include "velvona/quoted.h"

#include <gtest/gtest.h>

#include <string>

namespace velvona {
namespace {

// One input and its expected text in each form. The input is a std::string with a length, so it
// can contain a NUL byte.
struct Row {
  const char *name;
  std::string input;
  std::string text;       // QuoteForm::text()
  std::string codec;      // QuoteForm::codec()
  std::string traceback;  // QuoteForm::traceback()
};

const Row kRows[] = {
    {"plain", "abc", R"("abc")", R"("abc")", R"("abc")"},
    {"empty", "", R"("")", R"("")", R"("")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"named controls", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
    {"NUL", std::string("a\0b", 3), R"("a\0b")", R"("a\0b")", R"("a\u{0}b")"},
    {"other C0 and DEL", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")", R"("\u{1}\u{1b}\u{7f}")",
     R"("\u{1}\u{1b}\u{7f}")"},
    {"C1 control U+0085", "x\xc2\x85y", "\"x\xc2\x85y\"", R"("x\u{85}y")", "\"x\xc2\x85y\""},
    {"U+00A0 is no control", "\xc2\xa0", "\"\xc2\xa0\"", "\"\xc2\xa0\"", "\"\xc2\xa0\""},
    {"lone byte 0x9f", "\x9f", "\"\x9f\"", R"("\u{9f}")", "\"\x9f\""},
    {"three- and four-byte characters", "\xe2\x82\xac\xf0\x9f\x98\x80",
     "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"",
     "\"\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"truncated sequence at the end", "a\xe2\x82", "\"a\xe2\x82\"", "\"a\xe2\x82\"", "\"a\xe2\x82\""},
    {"a truncated lead byte alone", "\xc2", "\"\xc2\"", "\"\xc2\"", "\"\xc2\""},
};

TEST(Quoted, EveryFormFromOneTable) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    // Without a form argument the result must equal the text() column.
    EXPECT_EQ(velvona::quoted(row.input), row.text);
    EXPECT_EQ(velvona::quoted(row.input, QuoteForm::codec()), row.codec);
    EXPECT_EQ(velvona::quoted(row.input, QuoteForm::traceback()), row.traceback);
    // The starting "x=" shows that append_quoted adds to the string and does not replace it.
    std::string appended = "x=";
    velvona::append_quoted(appended, row.input, QuoteForm::codec());
    EXPECT_EQ(appended, "x=" + row.codec);
  }
}

}  // namespace
}  // namespace velvona
