/*
 * Turns MessagePack values into decimals, dates, times, enums and flags. The read functions take
 * the next value from a Reader and report the reason for a failure through it, while the read_tree
 * functions work on one node of an already built Tree and return a bare false. Texts are borrowed
 * as views and handed to parsers, whose own words often become the stream error. The Message
 * readers here come in the stream form only.
 */
#include "velvona/codec/valueReaders.h"

namespace velvona::codec {

namespace {

// The plain parse has to come first: parse_scientific refuses a text without an exponent letter,
// so "12.5" would fail there, while "1.5e3" gets through it as 1500.
std::optional<Decimal> decimal_from_text(std::string_view s) {
  if (auto d = Decimal::parse(s)) return d;
  return Decimal::parse_scientific(s);
}

// A float 32 arrives widened to 64 bits, and the decimal is the shortest
// text of that 64-bit value: 0.1f reads as 0.10000000149011612, the number
// the sender's float holds, not the 0.1 a 32-bit text would round it to.
std::optional<Decimal> decimal_from_float(double v) { return Decimal::parse(float_text(v)); }

}  // namespace

bool DecimalCodec::read(Reader& r, Decimal& out) {
  std::string_view text;
  std::size_t size = 0;
  // Short cut for a plain text. The reader moves only once the parse has succeeded, so after a
  // miss the general path below starts again from the head of the same value.
  if (r.peek_ascii_text(text, size) && out.parse_in_place(text)) {
    r.advance(size);
    return true;
  }
  Head h;
  if (!r.head(h)) return false;
  switch (h.fam) {
    case Family::Str: {
      // Checked before parsing, so that broken UTF-8 is reported as such and not as a bad decimal.
      if (!utf8_check(h.data, h.len)) return r.utf8_error(h);
      auto d = decimal_from_text(h.bytes());
      if (!d) return r.invalid_value(h, kDecimalExpected);
      out = *d;
      return true;
    }
    case Family::UInt: out = Decimal::from_uint(h.u); return true;
    case Family::SInt: out = Decimal::from_int(h.i); return true;
    case Family::F32:
    case Family::F64: {
      auto d = decimal_from_float(h.f);
      // A float whose text Decimal::parse refuses has the right type but no usable value, hence
      // invalid_value and not invalid_type.
      if (!d) return r.invalid_value(h, kDecimalExpected);
      out = *d;
      return true;
    }
    case Family::Array:
    case Family::Map:
    case Family::Ext:
      // A container must first pass enter, and a failure there takes precedence over the type
      // error.
      if (!r.enter()) return false;
      return r.invalid_type(h, kDecimalExpected);
    default:
      return r.invalid_type(h, kDecimalExpected);
  }
}

// Accepts the same kinds as read. d stays empty for other kinds as well as for unparsable values,
// so both end in the same false, with out untouched.
bool DecimalCodec::read_tree(const Tree& t, std::uint32_t i, Decimal& out) {
  const Node& n = t.at(i);
  std::optional<Decimal> d;
  if (n.kind == NodeKind::Str) d = decimal_from_text(n.bytes());
  else if (n.is_unsigned()) d = Decimal::from_uint(n.u);
  else if (n.is_signed()) d = Decimal::from_int(n.i);
  else if (n.kind == NodeKind::F32 || n.kind == NodeKind::F64) d = decimal_from_float(n.f);
  if (!d) return false;
  out = *d;
  return true;
}

// Succeeds with an empty optional both for nil and for a text that is no decimal. Only a value
// that cannot be read as a text fails.
bool OptionalDecimalText::read(Reader& r, std::optional<Decimal>& out) {
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  if (m == 0xc0) {
    Head h;
    // The marker byte is the whole of a nil, so this call just steps over it.
    r.head(h);
    out.reset();
    return true;
  }
  std::string_view s;
  if (!read_text_view(r, s, "a string")) return false;
  out = Decimal::parse(s);
  return true;
}

bool OptionalDecimalText::read_tree(const Tree& t, std::uint32_t i, std::optional<Decimal>& out) {
  if (t.at(i).kind == NodeKind::Nil) {
    out.reset();
    return true;
  }
  std::string_view s;
  if (!tree_text_view(t.at(i), s)) return false;
  out = Decimal::parse(s);
  return true;
}

namespace {

// The caller passes the length that was sent, which may exceed the five slots in texts, so it is
// judged before a slot is used. Results go straight into out: if the third text fails, the first
// two decimals have already been replaced.
bool ladder_from(Reader& r, std::span<const std::string_view> texts, std::size_t count,
                 std::array<Decimal, 5>& out) {
  if (count != 5) return r.syntax("Expected array of length 5, got " + std::to_string(count));
  for (std::size_t k = 0; k < 5; ++k) {
    if (out[k].parse_in_place(texts[k])) continue;
    std::string why;
    Decimal::parse(texts[k], &why);  // again, for the parser's words
    return r.syntax(std::move(why));
  }
  return true;
}

}  // namespace

namespace {

// Every element is read as a text (named `expected` in failures) before the
// length is judged; then each text is parsed in plain notation.
bool decimal_ladder(Reader& r, std::array<Decimal, 5>& out, std::string_view expected) {
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  Family f = family_of(m);
  std::array<std::string_view, 5> texts;
  if (f == Family::Array) {
    Head h;
    if (!r.head(h) || !r.enter()) return false;
    // Runs over the sent length and not just five, so a sixth element that is no text fails as
    // such before the length is looked at.
    for (std::uint32_t k = 0; k < h.len; ++k) {
      std::string_view s;
      if (!read_text_view(r, s, expected)) return false;
      // Later elements are read but not kept. Seven good texts therefore end in "Expected array of
      // length 5, got 7".
      if (k < 5) texts[k] = s;
    }
    r.leave();
    return ladder_from(r, texts, h.len, out);
  }
  if (f == Family::Bin) {
    Head h;
    if (!r.head(h)) return false;
    // A binary counts as a sequence of bytes, so its first byte is offered as the first element,
    // where a text is wanted. An empty one has no element to fail on and is refused for its length
    // of 0.
    if (h.len > 0) {
      return read_from_byte(r, h.data[0], [&](Reader& s) {
        std::string_view v;
        return read_text_view(s, v, expected);
      });
    }
    return ladder_from(r, texts, 0, out);
  }
  return not_a_sequence(r, "a sequence");
}

}  // namespace

bool DecimalArray5::read(Reader& r, std::array<Decimal, 5>& out) { return decimal_ladder(r, out, "a string"); }

bool DecimalArray5::read_tree(const Tree& t, std::uint32_t i, std::array<Decimal, 5>& out) {
  const Node& n = t.at(i);
  // The count is known up front in a tree, so it is tested before the elements. As in the stream
  // form, a failure at a later element leaves the earlier entries of out overwritten.
  if (n.kind != NodeKind::Array || n.count != 5) return false;
  std::uint32_t j = t.first_child(i);
  for (std::size_t k = 0; k < 5; ++k, j = t.next(j)) {
    std::string_view s;
    if (!tree_text_view(t.at(j), s)) return false;
    auto d = Decimal::parse(s);
    if (!d) return false;
    out[k] = *d;
  }
  return true;
}

bool DateFlexible::read(Reader& r, Date& out) {
  std::string_view s;
  if (!read_text_view(r, s, "a borrowed string")) return false;
  std::string why;
  auto d = parse_date_flexible(s, &why);
  // The parser's reason, such as "out_of_range_month", becomes the syntax error. out is assigned
  // only after a successful parse.
  if (!d) return r.syntax(std::move(why));
  out = *d;
  return true;
}

bool DateFlexible::read_tree(const Tree& t, std::uint32_t i, Date& out) {
  std::string_view s;
  if (!tree_text_view(t.at(i), s)) return false;
  auto d = parse_date_flexible(s);
  if (!d) return false;
  out = *d;
  return true;
}

bool TimeText::read(Reader& r, TimeOfDay& out) {
  std::string_view s;
  if (!read_text_view(r, s, "a borrowed string")) return false;
  std::string why;
  // parse_time_text checks the hour range before it looks at the minutes, unlike the parser
  // MessageTime uses.
  auto v = parse_time_text(s, &why);
  if (!v) return r.syntax(std::move(why));
  out = *v;
  return true;
}

bool TimeText::read_tree(const Tree& t, std::uint32_t i, TimeOfDay& out) {
  std::string_view s;
  if (!tree_text_view(t.at(i), s)) return false;
  auto v = parse_time_text(s);
  if (!v) return false;
  out = *v;
  return true;
}

namespace {

// The position of the matching text is cast to E, so texts must list the names in the order of
// enumerators numbered from 0. A reordered table would silently yield wrong values.
template <class E>
bool text_enum(Reader& r, E& out, std::span<const std::string_view> texts, std::string_view name) {
  std::string_view s;
  if (!read_text_view(r, s, "a string")) return false;
  std::size_t k = match_name(s, texts);
  // match_name signals no match with the table's size, which must never reach the cast below.
  if (k == texts.size()) {
    std::string m = "Unknown ";
    m += name;
    m += ": ";
    m += s;
    return r.syntax(std::move(m));
  }
  out = static_cast<E>(k);
  return true;
}

// Same index rule as text_enum, without a message on failure.
template <class E>
bool tree_text_enum(const Tree& t, std::uint32_t i, E& out, std::span<const std::string_view> texts) {
  std::string_view s;
  if (!tree_text_view(t.at(i), s)) return false;
  std::size_t k = match_name(s, texts);
  if (k == texts.size()) return false;
  out = static_cast<E>(k);
  return true;
}

}  // namespace

bool TickTypeCodec::read(Reader& r, TickType& out) { return text_enum(r, out, kTickTypeTexts, "TickType"); }
bool TickTypeCodec::read_tree(const Tree& t, std::uint32_t i, TickType& out) {
  return tree_text_enum(t, i, out, kTickTypeTexts);
}
bool ChangeTypeCodec::read(Reader& r, ChangeType& out) {
  return text_enum(r, out, kChangeTypeTexts, "ChangeType");
}
bool ChangeTypeCodec::read_tree(const Tree& t, std::uint32_t i, ChangeType& out) {
  return tree_text_enum(t, i, out, kChangeTypeTexts);
}

// ---- stream message fields ---------------------------------------------

namespace {

// A borrowed text run through `parse`, whose own words are the failure.
template <class V, class Parse>
bool parsed_text(Reader& r, V& out, Parse parse) {
  std::string_view s;
  if (!read_text_view(r, s, "a borrowed string")) return false;
  std::string why;
  // Parse arrives as a function pointer, which carries no default arguments, so the reason pointer
  // is always passed.
  auto v = parse(s, &why);
  if (!v) return r.syntax(std::move(why));
  out = *v;
  return true;
}

}  // namespace

bool MessageDate::read(Reader& r, Date& out) { return parsed_text(r, out, parse_message_date); }

bool MessageTime::read(Reader& r, TimeOfDay& out) { return parsed_text(r, out, parse_message_time); }

// There is no nil branch as in OptionalDecimalText: the value must be a text, though one that is
// no decimal still succeeds as empty.
bool MessageOptionalDecimal::read(Reader& r, std::optional<Decimal>& out) {
  std::string_view s;
  if (!read_text_view(r, s, "a borrowed string")) return false;
  // The decimal is parsed inside the optional itself, so a failed parse must be followed by reset,
  // or the optional would still count as filled.
  if (!out.emplace().parse_in_place(s)) out.reset();
  return true;
}

bool MessageFlag::read(Reader& r, bool& out) {
  // The flag travels as a byte: a boolean is the wrong type here.
  std::uint8_t v = 0;
  if (!IntCodec::read(r, v)) return false;
  // Only 1 means true. Another number that fits the byte, such as 2, reads as false without an
  // error.
  out = v == 1;
  return true;
}

bool MessageDecimalLadder::read(Reader& r, std::array<Decimal, 5>& out) {
  return decimal_ladder(r, out, "a borrowed string");
}

}  // namespace velvona::codec
