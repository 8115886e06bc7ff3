#pragma once
// The value types that special field readers produce: a decimal that keeps
// its scale, a calendar date and a time of day. Each has its text form;
// Python receives a Decimal through its text (decimal.Decimal(text)).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velvona::codec {

// A fixed-point decimal: sign, a mantissa below 2^96 and a scale of 0 to 28
// digits after the point. "1.50" keeps its scale: its text is "1.50".
class Decimal {
 public:
  static constexpr unsigned kMaxScale = 28;

  constexpr Decimal() = default;
  static Decimal from_int(std::int64_t v);
  static Decimal from_uint(std::uint64_t v);
  // Plain notation: [+-] digits [. digits]. On failure `why` gets the
  // parser's message, such as "Invalid decimal: unknown character".
  // Inline for the short well-formed texts prices are, so that the result
  // stays in registers; everything else takes the general parser.
  static std::optional<Decimal> parse(std::string_view s, std::string* why = nullptr) {
    Decimal d;
    if (d.parse_short(s)) return d;
    return parse_general(s, why);
  }
  // The same into this decimal, for a caller that stores the result anyway
  // (no copy through an optional); on failure the value is unspecified.
  bool parse_in_place(std::string_view s, std::string* why = nullptr) {
    if (parse_short(s)) return true;
    auto d = parse_general(s, why);
    if (!d) return false;
    *this = *d;
    return true;
  }
  // Mantissa, 'e' or 'E', exponent: "1e2", "1.5E-3".
  static std::optional<Decimal> parse_scientific(std::string_view s);

  std::string text() const;
  void append_text(std::string& out) const;
  // The text of the value without its sign, written to `out`: its length.
  // Room for any 128-bit mantissa (39 digits), its point and a scale's
  // leading zeros.
  static constexpr std::size_t kMaxMagnitudeText = 48;
  std::size_t write_magnitude(char (&out)[kMaxMagnitudeText]) const;
  double to_double() const;

  bool negative() const { return neg_; }
  unsigned scale() const { return scale_; }
  unsigned __int128 mantissa() const { return (static_cast<unsigned __int128>(hi_) << 64) | lo_; }

  // Same number, whatever the scales: 100 == 100.00.
  friend bool operator==(const Decimal& a, const Decimal& b);

 private:
  // A well-formed text of at most 19 characters (its mantissa fits 64 bits
  // and its scale the precision): true with the value set. False for any
  // other text, leaving the verdict to parse_general.
  bool parse_short(std::string_view s) {
    if (s.empty() || s.size() > 19) return false;
    std::size_t i = 0;
    neg_ = s[0] == '-';
    i = (s[0] == '-' || s[0] == '+');
    std::uint64_t m = 0;
    unsigned scale = 0;
    bool pt = false, any = false;
    for (; i < s.size(); ++i) {
      const unsigned digit = static_cast<unsigned char>(s[i]) - unsigned{'0'};
      if (digit < 10) {
        m = m * 10 + digit;
        scale += pt;
        any = true;
      } else if (s[i] == '.' && !pt) {
        pt = true;
      } else {
        return false;
      }
    }
    lo_ = m;
    hi_ = 0;
    scale_ = static_cast<std::uint8_t>(scale);
    return any;
  }
  static std::optional<Decimal> parse_general(std::string_view s, std::string* why);
  void set_mantissa(unsigned __int128 m) {
    lo_ = static_cast<std::uint64_t>(m);
    hi_ = static_cast<std::uint64_t>(m >> 64);
  }

  // The mantissa in two halves, so that a decimal is copied word by word:
  // a 128-bit member is copied through vector registers, which stall on
  // the narrower stores that have just written it.
  std::uint64_t lo_ = 0, hi_ = 0;
  std::uint8_t scale_ = 0;
  bool neg_ = false;
};

// A proleptic Gregorian date.
struct Date {
  std::int32_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  static Date from_unix_days(std::int64_t days);
  std::int64_t unix_days() const;
  std::string text() const;  // "2024-03-05"
  friend bool operator==(const Date&, const Date&) = default;
};

// A time of day, with the zone offset when the text gave one.
struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t microsecond = 0;
  bool has_offset = false;
  std::int32_t offset_seconds = 0;

  std::string text() const;  // "09:30:00", "09:30:00.250000", "09:30:00+08:00", "09:30:00Z"
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

// The date reader's rule: '/' read as '-', then a YYYY-MM-DD text of exactly
// 10 characters, else a whole integer text taken as Unix seconds (or
// milliseconds above 20,000,000,000 in magnitude) falling on a UTC midnight.
// On failure `why` names the fault ("too_short", "date_not_exact", ...).
std::optional<Date> parse_date_flexible(std::string_view s, std::string* why = nullptr);
// HH:MM[:SS[(.|,)f{1,6}]][Z|z|(+|-|U+2212)HH[:]MM]
std::optional<TimeOfDay> parse_time_text(std::string_view s, std::string* why = nullptr);

// The same two rules as stream messages apply them: Unix dates from
// 1600-01-01 on, and the time fields read before their ranges are judged,
// so each failure names the first fault in reading order
// ("invalid_char_second" for a cut second, "out_of_range_tz_minute").
std::optional<Date> parse_message_date(std::string_view s, std::string* why = nullptr);
std::optional<TimeOfDay> parse_message_time(std::string_view s, std::string* why = nullptr);

}  // namespace velvona::codec
