/*
 * Builds MessagePack input byte by byte, so tests can feed the reader both ordinary and unusual
 * encodings without relying on the writer. The small builders return strings that are joined with
 * +, container builders giving just the header; read() then decodes the result into a type, and
 * outcome() reduces that to a text to compare. The records below declare their fields through
 * codec_record overloads and cover defaulted and optional fields, nesting, an untagged variant and
 * fixed-size arrays.
 */
#pragma once
// Byte builders for hand-made MessagePack inputs (independent of the codec's
// writer) and a few real records to drive the reader with.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velvona/codec/envelope.h"
#include "velvona/codec/record.h"
#include "velvona/codec/valueReaders.h"
#include "velvona/codec/wireEnums.h"

namespace codec_test {

using namespace velvona::codec;

// Pairs up hex digits and skips other characters, so "92 c0" gives the two bytes 0x92 0xc0.
// Skipping does not reset a half-read pair, and a last unpaired digit is dropped. A "0x" prefix is
// not understood: its 0 counts as a digit and shifts the pairs.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  // The high digit waiting for its partner, or -1 when the next digit starts a new byte.
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, so c >> 4 stays within the 16 digits.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// ---- byte builders ----
inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  // Takes ints so that values such as 0xc0 need no cast at the call. Appending one by one keeps
  // zero bytes, which a C string would end at.
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
// Writes the low n bytes of v, highest first, as MessagePack requires: be(300, 2) gives 01 2c.
// Higher bytes are cut off silently, so be(300, 1) gives just 2c. n must not exceed 8, since a
// shift by 64 is undefined.
inline std::string be(std::uint64_t v, int n) {
  std::string s;
  for (int k = n - 1; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  return s;
}
inline const std::string NIL = B({0xc0});
inline const std::string TRUE_ = B({0xc3});
inline const std::string FALSE_ = B({0xc2});
// Map header for n pairs; the caller appends each key and value. M(2) is the single byte 82, M(16)
// is de 00 10. The count fits up to 65535.
inline std::string M(std::uint32_t n) { return n < 16 ? B({0x80 | static_cast<int>(n)}) : B({0xde}) + be(n, 2); }
// Array header, built like M's; the caller appends exactly n elements, or the input is
// deliberately malformed.
inline std::string A(std::uint32_t n) { return n < 16 ? B({0x90 | static_cast<int>(n)}) : B({0xdc}) + be(n, 2); }
inline std::string S(std::string_view t) {
  // Up to 31 bytes the length sits in the marker, so "code" starts with a4. Longer text gets a
  // one-byte length, which holds up to 255. The length counts bytes, not characters.
  std::string h = t.size() < 32 ? B({0xa0 | static_cast<int>(t.size())}) : B({0xd9}) + be(t.size(), 1);
  return h + std::string(t);
}
inline std::string BIN(std::string_view t) { return B({0xc4}) + be(t.size(), 1) + std::string(t); }
// Picks the shortest unsigned form: 127 is 7f, 200 is cc c8, 300 is cd 01 2c.
inline std::string U(std::uint64_t v) {
  if (v < 128) return B({static_cast<int>(v)});
  if (v < 256) return B({0xcc}) + be(v, 1);
  if (v < 65536) return B({0xcd}) + be(v, 2);
  if (v < (1ull << 32)) return B({0xce}) + be(v, 4);
  return B({0xcf}) + be(v, 8);
}
// The fixed-width forms keep their width whatever the value, so U16(5) gives cd 00 05. This lets a
// test send a longer encoding than needed.
inline std::string U16(std::uint64_t v) { return B({0xcd}) + be(v, 2); }
inline std::string U32(std::uint64_t v) { return B({0xce}) + be(v, 4); }
inline std::string U64(std::uint64_t v) { return B({0xcf}) + be(v, 8); }
// Valid for -32 to -1, which give e0 to ff. Lower values run into other markers: -33 would give
// df, a map header.
inline std::string NEG(int v) { return B({v & 0xff}); }  // negative fixint
inline std::string I8(int v) { return B({0xd0, v & 0xff}); }
// The cast keeps the two's complement bits, so -1 becomes eight ff bytes after the marker.
inline std::string I64(std::int64_t v) { return B({0xd3}) + be(static_cast<std::uint64_t>(v), 8); }
inline std::string F64(double v) {
  std::uint64_t bits;
  // memcpy reads the bit pattern without breaking aliasing rules; be() then fixes the byte order,
  // whatever the host's is.
  std::memcpy(&bits, &v, 8);
  return B({0xcb}) + be(bits, 8);
}
inline std::string F32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return B({0xca}) + be(bits, 4);
}

template <class T, class C = Auto>
DecodeResult<T> read(const std::string& bytes) {
  return decode<T, C>(as_bytes(bytes));
}
// The failure text, or "ok".
template <class T, class C = Auto>
std::string outcome(const std::string& bytes) {
  // Lets a test check success and the exact failure text with one string comparison; the decoded
  // value is discarded.
  auto r = read<T, C>(bytes);
  return r ? std::string("ok") : r.error().text;
}

// ---- records ----

struct Account {
  AccountType account_type = AccountType::Stock;
  std::string person_id;
  std::string broker_id;
  std::string account_id;
  // signed is a C++ keyword, hence the underscore; the field is named "signed" on the wire.
  bool signed_ = false;
  std::string username;
};
// The pointer parameter is unnamed and serves just to select the overload for this type; the other
// codec_record functions work the same way.
constexpr auto codec_record(Account*) {
  return record<Account>("Account", field<&Account::account_type>("account_type", kDefaulted),
                         field<&Account::person_id>("person_id", kDefaulted),
                         field<&Account::broker_id>("broker_id", kDefaulted),
                         field<&Account::account_id>("account_id", kDefaulted),
                         field<&Account::signed_>("signed", kDefaulted),
                         field<&Account::username>("username", kDefaulted));
}

struct BaseContract {
  // Spelled out in full because the using-directive above brings in velvona::codec, not velvona
  // itself.
  velvona::SecurityType security_type = velvona::SecurityType::IND;
  velvona::Exchange exchange = velvona::Exchange::TSE;
  std::string code;
  std::optional<std::string> target_code;
};
constexpr auto codec_record(BaseContract*) {
  return record<BaseContract>("BaseContract", field<&BaseContract::security_type>("security_type"),
                              field<&BaseContract::exchange>("exchange"), field<&BaseContract::code>("code"),
                              field<&BaseContract::target_code>("target_code", kOptional, kSkipIfAbsent));
}

// A stock order request as the order endpoint writes it.
struct StockOrderIn {
  Action action = Action::Buy;
  double price = 0;
  std::int32_t quantity = 0;
  StockPriceType price_type = StockPriceType::LMT;
  OrderType order_type = OrderType::ROD;
  StockOrderLot order_lot = StockOrderLot::Common;
  std::optional<StockOrderCond> order_cond;
  bool daytrade_short = false;
  std::string custom_field;
  Account account;
  std::optional<std::string> ca;
};
// Covers both treatments of an optional field: order_cond is left out when absent, while ca keeps
// its key. Account is nested through its own codec_record.
constexpr auto codec_record(StockOrderIn*) {
  return record<StockOrderIn>(
      "StockOrderIn", field<&StockOrderIn::action>("action"), field<&StockOrderIn::price>("price"),
      field<&StockOrderIn::quantity>("quantity"), field<&StockOrderIn::price_type>("price_type"),
      field<&StockOrderIn::order_type>("order_type"), field<&StockOrderIn::order_lot>("order_lot"),
      field<&StockOrderIn::order_cond>("order_cond", kOptional, kSkipIfAbsent),
      field<&StockOrderIn::daytrade_short>("daytrade_short"),
      field<&StockOrderIn::custom_field>("custom_field"), field<&StockOrderIn::account>("account"),
      // Always written: nil when there is no signature.
      field<&StockOrderIn::ca>("ca", kOptional));
}

// Two-form list elements.
struct StockPosition {
  std::int32_t id = 0;
  std::string code;
  Action direction = Action::Buy;
  std::int32_t quantity = 0;
  double price = 0, last_price = 0, pnl = 0;
  std::int32_t yd_quantity = 0;
  StockOrderCond cond = StockOrderCond::Cash;
  std::int32_t margin_purchase_amount = 0, collateral = 0, short_sale_margin = 0, interest = 0;
};
constexpr auto codec_record(StockPosition*) {
  using P = StockPosition;
  // The last five fields, from cond on, are marked kDefaulted; the first eight are not, and these
  // include yd_quantity.
  return record<P>("StockPosition", field<&P::id>("id"), field<&P::code>("code"),
                   field<&P::direction>("direction"), field<&P::quantity>("quantity"), field<&P::price>("price"),
                   field<&P::last_price>("last_price"), field<&P::pnl>("pnl"),
                   field<&P::yd_quantity>("yd_quantity"), field<&P::cond>("cond", kDefaulted),
                   field<&P::margin_purchase_amount>("margin_purchase_amount", kDefaulted),
                   field<&P::collateral>("collateral", kDefaulted),
                   field<&P::short_sale_margin>("short_sale_margin", kDefaulted),
                   field<&P::interest>("interest", kDefaulted));
}
// Its seven names also occur in StockPosition, with the same types. Of the fields not marked
// kDefaulted, yd_quantity is the one that tells a stock position from this form.
struct FuturePosition {
  std::int32_t id = 0;
  std::string code;
  Action direction = Action::Buy;
  std::int32_t quantity = 0;
  double price = 0, last_price = 0, pnl = 0;
};
constexpr auto codec_record(FuturePosition*) {
  using P = FuturePosition;
  return record<P>("FuturePosition", field<&P::id>("id"), field<&P::code>("code"),
                   field<&P::direction>("direction"), field<&P::quantity>("quantity"), field<&P::price>("price"),
                   field<&P::last_price>("last_price"), field<&P::pnl>("pnl"));
}
using Position = std::variant<StockPosition, FuturePosition>;
// Supplies just a name for the variant and no tag, so the input says which form an element has
// through its fields alone.
constexpr std::string_view codec_untagged(Position*) { return "Position"; }

struct PositionsResp {
  std::vector<Position> positions;
};
constexpr auto codec_record(PositionsResp*) {
  return record<PositionsResp>("PositionsResp", field<&PositionsResp::positions>("positions"));
}

// Probes for single kinds.
struct Ladder {
  std::array<Decimal, 5> price;
  std::array<std::int64_t, 5> volume{};
};
constexpr auto codec_record(Ladder*) {
  // price names its codec, DecimalArray5, explicitly, while volume leaves the choice to the
  // default. Only volume is marked kDefaulted, and its {} initialiser makes the starting values
  // zeros.
  return record<Ladder>("Ladder", field<&Ladder::price, DecimalArray5>("price"),
                        field<&Ladder::volume>("volume", kDefaulted));
}

}  // namespace codec_test
