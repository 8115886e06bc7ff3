#pragma once
// Special field readers that record tables name per field, and the default
// codecs of the value types (Decimal, Date, TimeOfDay).
//
//   field<&Quote::close, DecimalCodec>("close")                   decode_decimal
//   field<&Row::ratio, OptionalDecimalText>("ratio", kOptional)   deserialize_optional_decimal_text
//   field<&Tick::bid_price, DecimalArray5>("bid_price")           deserialize_decimal_array5
//   field<&Q::date, DateFlexible>("date")                         deserialize_date_flexible
//   field<&Q::time, TimeText>("time")                             deserialize_time_text
//   field<&T::tick_type, TickTypeCodec>("tick_type")              deserialize_tick_type
//   field<&T::change, ChangeTypeCodec>("change_type")             deserialize_change_type

#include <array>
#include <optional>
#include <string_view>

#include "velvona/codec/record.h"
#include "velvona/codec/values.h"

namespace velvona::codec {

inline constexpr std::string_view kDecimalExpected = "a Decimal type representing a fixed-point number";

// A text in plain or scientific notation, any integer (exact), or a float
// through the shortest text of its 64-bit value (a float 32 widened first).
// Written as its text.
struct DecimalCodec {
  static bool read(Reader& r, Decimal& out);
  static bool read_tree(const Tree& t, std::uint32_t i, Decimal& out);
  static void write(Writer& w, const Decimal& v) { w.str(v.text()); }
};

// A text parsed in plain notation; a text that does not parse (an empty one,
// for example) and nil make the field absent instead of failing.
struct OptionalDecimalText {
  static bool read(Reader& r, std::optional<Decimal>& out);
  static bool read_tree(const Tree& t, std::uint32_t i, std::optional<Decimal>& out);
};

// A list of exactly five texts, each a decimal in plain notation.
struct DecimalArray5 {
  static bool read(Reader& r, std::array<Decimal, 5>& out);
  static bool read_tree(const Tree& t, std::uint32_t i, std::array<Decimal, 5>& out);
};

// A text read in place; see parse_date_flexible. Written as "YYYY-MM-DD".
struct DateFlexible {
  static bool read(Reader& r, Date& out);
  static bool read_tree(const Tree& t, std::uint32_t i, Date& out);
  static void write(Writer& w, const Date& v) { w.str(v.text()); }
};

// A text read in place; see parse_time_text.
struct TimeText {
  static bool read(Reader& r, TimeOfDay& out);
  static bool read_tree(const Tree& t, std::uint32_t i, TimeOfDay& out);
  static void write(Writer& w, const TimeOfDay& v) { w.str(v.text()); }
};

template <>
struct DefaultCodecT<Decimal> {
  using type = DecimalCodec;
};
template <>
struct DefaultCodecT<Date> {
  using type = DateFlexible;
};
template <>
struct DefaultCodecT<TimeOfDay> {
  using type = TimeText;
};

// Enumerations read from text only, failing with their own texts.
enum class TickType : std::uint8_t { None, Buy, Sell };
enum class ChangeType : std::uint8_t { LimitUp, Up, Unchanged, Down, Dowm, LimitDown };
inline constexpr std::string_view kTickTypeTexts[] = {"None", "Buy", "Sell"};
// "Down" and "Dowm" are two distinct variants on the wire.
inline constexpr std::string_view kChangeTypeTexts[] = {"LimitUp", "Up", "Unchanged", "Down", "Dowm", "LimitDown"};

struct TickTypeCodec {
  static bool read(Reader& r, TickType& out);
  static bool read_tree(const Tree& t, std::uint32_t i, TickType& out);
  static void write(Writer& w, TickType v) { w.str(kTickTypeTexts[static_cast<int>(v)]); }
};
struct ChangeTypeCodec {
  static bool read(Reader& r, ChangeType& out);
  static bool read_tree(const Tree& t, std::uint32_t i, ChangeType& out);
  static void write(Writer& w, ChangeType v) { w.str(kChangeTypeTexts[static_cast<int>(v)]); }
};

template <>
struct DefaultCodecT<TickType> {
  using type = TickTypeCodec;
};
template <>
struct DefaultCodecT<ChangeType> {
  using type = ChangeTypeCodec;
};

// Field kinds of the stream message records (positional or named). They
// read texts as slices borrowed from the payload ("a borrowed string" in
// failures) and have no buffered form.
//
//   field<&Tick::date, MessageDate>("date")
//   field<&Tick::closing_oddlot_close, MessageOptionalDecimal>("closing_oddlot_close")
//   field<&Tick::suspend, MessageFlag>("suspend")
//   field<&BidAsk::bid_price, MessageDecimalLadder>("bid_price")

// A date text by the message rule (parse_message_date).
struct MessageDate {
  static bool read(Reader& r, Date& out);
};
// A time text by the message rule (parse_message_time).
struct MessageTime {
  static bool read(Reader& r, TimeOfDay& out);
};
// A text parsed in plain notation; a text that does not parse (the empty
// one included) is absent. Nil is no text and fails.
struct MessageOptionalDecimal {
  static bool read(Reader& r, std::optional<Decimal>& out);
};
// An integer from 0 to 255, true exactly when it is 1; a boolean fails as
// the wrong type for a u8.
struct MessageFlag {
  static bool read(Reader& r, bool& out);
};
// Exactly five texts, each a decimal in plain notation; the count is judged
// after every element was read as a text.
struct MessageDecimalLadder {
  static bool read(Reader& r, std::array<Decimal, 5>& out);
};

}  // namespace velvona::codec
