/*
 * Implements the value types behind the codecs: a decimal held as sign, 96-bit mantissa and scale,
 * a calendar date and a time of day, each with its parsing and text output. The parsers return an
 * empty optional on failure, and most can put a reason into an optional string. Two public date
 * parsers share date_rule and differ in the earliest second they accept, and two time parsers
 * share time_grammar and differ in the order and names of some failures. Dates given as Unix
 * timestamps pass through from_unix_days, the inverse of unix_days.
 */
#include "velvona/codec/values.h"

#include <cstdlib>

namespace velvona::codec {

namespace {

using u128 = unsigned __int128;
// The largest 96-bit number, 79228162514264337593543950335. It has 29 digits, but not all 29-digit
// numbers fit below it.
constexpr u128 kMaxMantissa = (u128{1} << 96) - 1;

// why may be null when the caller does not want a reason.
bool set_why(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

// There is no overflow check: a power up to 10^38 fits 128 bits, so callers have to keep n within
// that.
u128 pow10(unsigned n) {
  u128 v = 1;
  while (n--) v *= 10;
  return v;
}

}  // namespace

Decimal Decimal::from_int(std::int64_t v) {
  Decimal d;
  d.neg_ = v < 0;
  // The magnitude is built from the inverted bits plus one, since negating the smallest int64
  // would overflow. For -5 the inversion gives 4 and the sum 5; for the smallest value it gives
  // 2^63.
  d.set_mantissa(v < 0 ? u128(~static_cast<std::uint64_t>(v)) + 1 : u128(static_cast<std::uint64_t>(v)));
  return d;
}

Decimal Decimal::from_uint(std::uint64_t v) {
  Decimal d;
  d.set_mantissa(v);
  return d;
}

// Reads an optional sign, digits and at most one point. "-12.50" becomes mantissa 1250 with scale
// 2, so trailing zeros survive. ".5" and "5." are accepted, while a lone sign or point fails for
// want of digits.
std::optional<Decimal> Decimal::parse_general(std::string_view s, std::string* why) {
  if (s.empty()) {
    set_why(why, "Invalid decimal: empty");
    return std::nullopt;
  }
  Decimal d;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    d.neg_ = s[0] == '-';
    ++i;
  }
  if (s.size() <= 19) {
    // At most 19 digits: the mantissa fits 64 bits and the scale the
    // precision, so nothing overflows or rounds; the same checks in the
    // same order as below, in cheaper arithmetic (prices are short).
    std::uint64_t m = 0;
    unsigned scale = 0;
    bool pt = false, any = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.') {
        if (pt) {
          set_why(why, "Invalid decimal: two decimal points");
          return std::nullopt;
        }
        pt = true;
        continue;
      }
      if (c < '0' || c > '9') {
        set_why(why, "Invalid decimal: unknown character");
        return std::nullopt;
      }
      any = true;
      m = m * 10 + static_cast<unsigned>(c - '0');
      // pt counts as 1 once the point has been seen, so the scale grows by one for each digit
      // after it.
      scale += pt;
    }
    if (!any) {
      set_why(why, "Invalid decimal: no digits found");
      return std::nullopt;
    }
    d.set_mantissa(m);
    d.scale_ = static_cast<std::uint8_t>(scale);
    return d;
  }
  bool point = false, digits = false, rounded = false;
  u128 mant = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point) {
        set_why(why, "Invalid decimal: two decimal points");
        return std::nullopt;
      }
      point = true;
      continue;
    }
    if (c < '0' || c > '9') {
      set_why(why, "Invalid decimal: unknown character");
      return std::nullopt;
    }
    digits = true;
    unsigned dig = static_cast<unsigned>(c - '0');
    if (rounded) continue;  // digits past the precision only need checking
    // mant never exceeds 96 bits, so ten times it plus a digit cannot overflow the 128-bit type
    // before the comparison below.
    u128 next = mant * 10 + dig;
    if (!point) {
      // Digits before the point cannot be dropped without changing the size of the number, so
      // running out of room here is an error and not a rounding.
      if (next > kMaxMantissa) {
        set_why(why, "Invalid decimal: overflow from too many digits");
        return std::nullopt;
      }
      mant = next;
    } else if (d.scale_ < kMaxScale && next <= kMaxMantissa) {
      mant = next;
      ++d.scale_;
    } else {
      // Out of precision: round half away from zero on the first lost digit.
      if (dig >= 5) {
        // Rounding up can itself leave the range: 79228162514264337593543950335.5 fails here,
        // while the same number ending in .4 is cut to the maximum.
        if (mant + 1 > kMaxMantissa) {
          set_why(why, "Invalid decimal: overflow from too many digits");
          return std::nullopt;
        }
        mant += 1;
      }
      // Only the first lost digit decides the rounding. The loop still runs on, so that a stray
      // letter or second point further back is refused.
      rounded = true;
    }
  }
  if (!digits) {
    set_why(why, "Invalid decimal: no digits found");
    return std::nullopt;
  }
  d.set_mantissa(mant);
  return d;
}

// Parses the part before the exponent and then moves the exponent into the scale. "1.5e-3" starts
// as 15 with scale 1 and ends as 15 with scale 4, which is 0.0015. A text without "e" or "E" is
// refused.
std::optional<Decimal> Decimal::parse_scientific(std::string_view s) {
  std::size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  auto base = parse(s.substr(0, e));
  if (!base) return std::nullopt;
  std::string_view exp = s.substr(e + 1);
  bool minus = false;
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
    minus = exp[0] == '-';
    exp.remove_prefix(1);
  }
  // Nine digits at most keep n below 10^9, so neither n nor its sum with the scale can wrap.
  if (exp.empty() || exp.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (char c : exp) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  Decimal d = *base;
  if (minus) {
    // A result that needs more decimal places than the scale allows is refused, not rounded.
    if (d.scale_ + n > kMaxScale) return std::nullopt;
    d.scale_ = static_cast<std::uint8_t>(d.scale_ + n);
  } else if (n <= d.scale_) {
    d.scale_ = static_cast<std::uint8_t>(d.scale_ - n);
  } else {
    // The scale absorbs what it can and the rest multiplies the mantissa. "1.5e3" has scale 1, so
    // up is 2 and 15 becomes 1500 with scale 0.
    unsigned up = n - d.scale_;
    if (up > 28) return std::nullopt;
    u128 m = d.mantissa() * pow10(up);
    if (m > kMaxMantissa) return std::nullopt;
    d.set_mantissa(m);
    d.scale_ = 0;
  }
  return d;
}

// Writes the digits without sign or terminator and returns their count. They come out of the
// division lowest first, so they are gathered in buf and copied backwards. Mantissa 5 with scale 2
// is padded to three digits and comes out as "0.05".
std::size_t Decimal::write_magnitude(char (&out)[kMaxMagnitudeText]) const {
  char buf[kMaxMagnitudeText];
  int n = 0;
  if (hi_ == 0) {
    // 64-bit arithmetic where it suffices: prices never need more.
    std::uint64_t m = lo_;
    do {
      buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
      m /= 10;
    } while (m != 0);
  } else {
    u128 m = mantissa();
    do {
      buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
      m /= 10;
    } while (m != 0);
  }
  while (n <= scale_) buf[n++] = '0';  // at least one digit before the point
  std::size_t w = 0;
  for (int k = n - 1; k >= 0; --k) {
    out[w++] = buf[k];
    // The digit at index scale_ is the units digit, so the point follows it. A scale of 0 gets no
    // point.
    if (k == scale_ && scale_ > 0) out[w++] = '.';
  }
  return w;
}

void Decimal::append_text(std::string& out) const {
  char text[kMaxMagnitudeText];
  const std::size_t n = write_magnitude(text);
  // A negative zero prints without its sign, in line with operator==, which treats both zeros as
  // equal.
  if (neg_ && mantissa() != 0) out += '-';
  out.append(text, n);
}

std::string Decimal::text() const {
  std::string s;
  append_text(s);
  return s;
}

// Going through the exact decimal text leaves a single rounding, the one in strtod.
double Decimal::to_double() const { return std::strtod(text().c_str(), nullptr); }

// Compares values and not representations. For 1.50 and 1.5 the factor is 10, 150 divides evenly
// and 15 equals 15. For 1.55 the remainder 5 already proves a difference.
bool operator==(const Decimal& a, const Decimal& b) {
  // Has to precede the sign test, or -0 and 0.00 would differ.
  if (a.mantissa() == 0 && b.mantissa() == 0) return true;
  if (a.neg_ != b.neg_) return false;
  // Scaling the smaller-scaled mantissa up could overflow 128 bits, so the
  // larger-scaled one is divided down instead.
  const Decimal& hi = a.scale_ >= b.scale_ ? a : b;
  const Decimal& lo = a.scale_ >= b.scale_ ? b : a;
  u128 f = pow10(hi.scale_ - lo.scale_);
  if (hi.mantissa() % f != 0) return false;
  return hi.mantissa() / f == lo.mantissa();
}

// ---- dates ------------------------------------------------------------

Date Date::from_unix_days(std::int64_t z) {
  // Days to civil date (proleptic Gregorian), eras of 400 years.
  z += 719468;
  // The shift above moves day 0 to 1 March of year 0, so a leap day falls at the end of its year.
  // An era has 146097 days, and the adjustment for negative z makes the division round down.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Removes the leap days from the day of the era before dividing by 365, which gives a year of
  // the era from 0 to 399.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0 to February as 11. For 1970-01-01 the day of the year is 306, so
  // mp is 10, d is 1 and m is 1.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Date out;
  // January and February belong to the March-based year before, here 1969, so they need one more.
  out.year = static_cast<std::int32_t>(y + (m <= 2));
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(d);
  return out;
}

// Reverses from_unix_days with the same March-based years. The month and day are not checked, so
// they must already form a real date.
std::int64_t Date::unix_days() const {
  std::int64_t y = year - (month <= 2);
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// Writes just the last two digits, so values are expected below 100.
void put2(std::string& s, unsigned v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

bool leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly.
unsigned days_in_month(std::int32_t y, unsigned m) {
  static const unsigned d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the length itself, so callers may pass a position at or past the end. v is set only on
// success.
bool two_digits(std::string_view s, std::size_t at, unsigned& v) {
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  v = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
  return true;
}

std::optional<Date> fail_date(std::string* why, const char* name) {
  if (why) *why = name;
  return std::nullopt;
}

std::optional<TimeOfDay> fail_time(std::string* why, const char* name) {
  if (why) *why = name;
  return std::nullopt;
}

// A calendar date of exactly 10 characters, already with '-' separators.
std::optional<Date> parse_calendar(std::string_view s, std::string* why) {
  if (s.size() < 10) return fail_date(why, "too_short");
  for (int k = 0; k < 4; ++k) {
    if (!is_digit(s[k])) return fail_date(why, "invalid_char_year");
  }
  if (s[4] != '-') return fail_date(why, "invalid_char_date_sep");
  unsigned month, day;
  if (!two_digits(s, 5, month)) return fail_date(why, "invalid_char_month");
  if (s[7] != '-') return fail_date(why, "invalid_char_date_sep");
  if (!two_digits(s, 8, day)) return fail_date(why, "invalid_char_day");
  Date d;
  d.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  // The month must be known to be valid before days_in_month uses it. Length comes last, so
  // "2024-13-01x" is reported for its month and not for the extra character.
  if (month < 1 || month > 12) return fail_date(why, "out_of_range_month");
  if (day < 1 || day > days_in_month(d.year, month)) return fail_date(why, "out_of_range_day");
  if (s.size() > 10) return fail_date(why, "extra_characters");
  d.month = static_cast<std::uint8_t>(month);
  d.day = static_cast<std::uint8_t>(day);
  return d;
}

// An optional sign and digits only, fitting 64 bits.
std::optional<std::int64_t> whole_integer(std::string_view s) {
  std::size_t i = 0;
  bool minus = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    minus = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    // Two overflow tests are needed: the first catches the multiplication, the second the added
    // digit. For 18446744073709551616 the first passes, but adding the final 6 wraps next to 0,
    // which is below v.
    if (v > (~std::uint64_t{0}) / 10 || next < v) return std::nullopt;
    v = next;
  }
  if (minus) {
    // The negative side reaches one further than the positive, to 2^63. Negating while still
    // unsigned keeps that value free of signed overflow.
    if (v > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - v);
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string Date::text() const {
  std::string s;
  std::int32_t y = year < 0 ? -year : year;
  if (year < 0) s += '-';
  std::string ys = std::to_string(y);
  // Pads the year to four digits after the sign: 33 gives "0033" and -5 gives "-0005".
  if (ys.size() < 4) s.append(4 - ys.size(), '0');
  s += ys;
  s += '-';
  put2(s, month);
  s += '-';
  put2(s, day);
  return s;
}

namespace {

// The shared date rule; `min_seconds` is the earliest Unix second accepted.
std::optional<Date> date_rule(std::string_view in, std::string* why, std::int64_t min_seconds) {
  char buf[64];
  std::string owned;
  std::string_view s = in;
  if (in.find('/') != std::string_view::npos) {
    char* p = buf;
    // Texts over 64 bytes go to the heap string. Both buffers are declared outside this block
    // because s goes on pointing into one of them.
    if (in.size() > sizeof buf) {
      owned.assign(in);
      p = owned.data();
    }
    for (std::size_t k = 0; k < in.size(); ++k) p[k] = in[k] == '/' ? '-' : in[k];
    s = std::string_view(p, in.size());
  }
  std::string calendar_why;
  auto d = parse_calendar(s, &calendar_why);
  if (d) return d;
  auto n = whole_integer(s);
  // When neither form fits, the calendar reason is the one reported, so "hello" yields
  // "too_short".
  if (!n) return fail_date(why, calendar_why.c_str());
  std::int64_t secs = *n;
  // Numbers beyond 20 billion either way are taken as milliseconds. As seconds that bound lies in
  // the year 2603. 1705276800000 becomes 1705276800, which is 2024-01-15.
  if (secs > 20'000'000'000 || secs < -20'000'000'000) {
    // Milliseconds, floored toward negative infinity.
    secs = secs / 1000 - ((secs % 1000 != 0 && secs < 0) ? 1 : 0);
  }
  if (secs < min_seconds) return fail_date(why, "date_too_small");
  if (secs > 253'402'300'799) return fail_date(why, "date_too_large");
  // Only exact midnights count as dates. "20240115" is too short for a calendar date, is read as
  // seconds, and fails here with a remainder of 22515.
  std::int64_t rem = secs % 86400;
  if (rem != 0) return fail_date(why, "date_not_exact");
  return Date::from_unix_days(secs / 86400);
}

}  // namespace

std::optional<Date> parse_date_flexible(std::string_view in, std::string* why) {
  // Years 1 to 9999 only.
  return date_rule(in, why, -62'135'596'800);
}

std::optional<Date> parse_message_date(std::string_view in, std::string* why) {
  // 1600-01-01 00:00:00 UTC onwards.
  return date_rule(in, why, -11'676'096'000);
}

// ---- times of day -----------------------------------------------------

std::string TimeOfDay::text() const {
  std::string s;
  put2(s, hour);
  s += ':';
  put2(s, minute);
  s += ':';
  put2(s, second);
  if (microsecond) {
    std::string f = std::to_string(microsecond);
    s += '.';
    // Leading zeros carry the place value: 5000 microseconds print as ".005000".
    s.append(6 - f.size(), '0');
    s += f;
  }
  if (has_offset) {
    if (offset_seconds == 0) {
      s += 'Z';
    } else {
      std::int32_t o = offset_seconds < 0 ? -offset_seconds : offset_seconds;
      s += offset_seconds < 0 ? '-' : '+';
      // Only hours and minutes are written, so -19800 gives "-05:30" and leftover seconds of an
      // offset would be dropped.
      put2(s, static_cast<unsigned>(o / 3600));
      s += ':';
      put2(s, static_cast<unsigned>(o / 60 % 60));
    }
  }
  return s;
}

namespace {

// The shared time grammar. The message rule (`message`) checks the hour and
// minute ranges only after both fields have been read, names a cut second
// "invalid_char_second" and a zone minute past 59 "out_of_range_tz_minute".
std::optional<TimeOfDay> time_grammar(std::string_view s, std::string* why, bool message) {
  // Five characters hold the mandatory hour and minute, as in "09:30". Seconds, a fraction and a
  // zone may follow in that order, and a fraction needs seconds before it.
  if (s.size() < 5) return fail_time(why, "too_short");
  TimeOfDay t;
  unsigned v;
  if (!two_digits(s, 0, v)) return fail_time(why, "invalid_char_hour");
  if (!message && v > 23) return fail_time(why, "out_of_range_hour");
  t.hour = static_cast<std::uint8_t>(v);
  if (s[2] != ':') return fail_time(why, "invalid_char_time_sep");
  if (!two_digits(s, 3, v)) return fail_time(why, "invalid_char_minute");
  // The delay shows when both fields are bad: "25:xx" is an invalid minute for messages, but an
  // hour out of range otherwise.
  if (message && t.hour > 23) return fail_time(why, "out_of_range_hour");
  if (v > 59) return fail_time(why, "out_of_range_minute");
  t.minute = static_cast<std::uint8_t>(v);
  std::size_t i = 5;
  if (i < s.size() && s[i] == ':') {
    if (i + 3 > s.size()) return fail_time(why, message ? "invalid_char_second" : "too_short");
    if (!two_digits(s, i + 1, v)) return fail_time(why, "invalid_char_second");
    if (v > 59) return fail_time(why, "out_of_range_second");
    t.second = static_cast<std::uint8_t>(v);
    i += 3;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      unsigned digits = 0;
      std::uint32_t us = 0;
      while (i < s.size() && is_digit(s[i])) {
        // A seventh digit is an error, not something to round away.
        if (digits == 6) return fail_time(why, "second_fraction_too_long");
        us = us * 10 + static_cast<std::uint32_t>(s[i] - '0');
        ++digits;
        ++i;
      }
      if (digits == 0) return fail_time(why, "second_fraction_missing");
      // Scales a short fraction to microseconds: ".25" is read as 25 and becomes 250000.
      for (unsigned k = digits; k < 6; ++k) us *= 10;
      t.microsecond = us;
    }
  }
  if (i < s.size()) {
    char c = s[i];
    // Stays 0 after "Z", which skips the numeric zone below.
    int sign = 0;
    if (c == 'Z' || c == 'z') {
      t.has_offset = true;
      ++i;
    } else if (c == '+' || c == '-') {
      sign = c == '+' ? 1 : -1;
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x88\x92") {  // U+2212 minus sign
      sign = -1;
      // The character takes three bytes in UTF-8.
      i += 3;
    } else {
      return fail_time(why, "invalid_char_tz_sign");
    }
    if (sign != 0) {
      unsigned hh, mm;
      if (!two_digits(s, i, hh)) return fail_time(why, "invalid_char_tz_hour");
      i += 2;
      // The colon is optional, so "+0530" and "+05:30" mean the same.
      if (i < s.size() && s[i] == ':') ++i;
      if (!two_digits(s, i, mm)) return fail_time(why, "invalid_char_tz_minute");
      i += 2;
      if (message && mm > 59) return fail_time(why, "out_of_range_tz_minute");
      // An offset must stay under a full day: "+23:59" passes and "+24:00" does not.
      if (mm > 59 || hh * 3600 + mm * 60 >= 86400) return fail_time(why, "out_of_range_tz");
      t.has_offset = true;
      t.offset_seconds = sign * static_cast<std::int32_t>(hh * 3600 + mm * 60);
    }
  }
  if (i < s.size()) return fail_time(why, "extra_characters");
  return t;
}

}  // namespace

std::optional<TimeOfDay> parse_time_text(std::string_view s, std::string* why) {
  return time_grammar(s, why, false);
}

std::optional<TimeOfDay> parse_message_time(std::string_view s, std::string* why) {
  return time_grammar(s, why, true);
}

}  // namespace velvona::codec
