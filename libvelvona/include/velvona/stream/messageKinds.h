#pragma once
// The six stream message kinds as tables: each kind is a MessagePack array
// whose elements are identified by position only. A kind's table lists its
// elements in wire order with their encoding; everything else about a kind
// (its offset-table slots, its cache layout, its Python attributes) is
// derived from that table at compile time.
//
// Slots: a plain element has one slot, the byte offset of its marker; a
// five-level element has five, the offsets of its items' markers (not of
// the 0x95 header). Slots follow element order, so element k's first slot
// is k plus four for every five-level element before it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velvona::stream {

enum class Encoding : std::uint8_t {
  Text,                 // fixstr or str 8
  DateText,             // YYYY-MM-DD, YYYY/MM/DD, or Unix seconds/milliseconds of a midnight
  TimeText,             // HH:MM[:SS[.f]] with an optional zone
  DecimalText,          // the empty text reads as 0
  OptionalDecimalText,  // the empty text reads as absent
  U32,
  U64,
  I32,
  I64,
  Boolean,
  DecimalLevels,  // five of DecimalText
  U64Levels,      // five of U64
  I64Levels,      // five of I64
};

constexpr bool is_levels(Encoding e) {
  return e == Encoding::DecimalLevels || e == Encoding::U64Levels || e == Encoding::I64Levels;
}

inline constexpr std::size_t kLevels = 5;
// The fixarray header of a five-level element.
inline constexpr std::uint8_t kLevelsHeader = 0x95;

struct Element {
  std::string_view name;
  Encoding enc;
};

// How a kind's payload starts and is scanned.
enum class HeaderForm : std::uint8_t {
  Array16Counted,  // 0xDC and the exact element count
  Array16,         // 0xDC, count not read; the bid/ask rules for a short payload
  Array16Loose,    // 0xDC, count not read; the futures/options tick rules
  FixArray,        // the one-byte fixarray header of the exact count
};

template <std::size_t N>
struct KindTable {
  std::string_view name;
  HeaderForm header;
  std::array<Element, N> elements;
  // The stock kinds take their exchange from the producer; the futures and
  // options kinds always have TAIFEX.
  bool fixed_taifex;
};

template <std::size_t A, std::size_t B>
constexpr std::array<Element, A + B> join(const std::array<Element, A>& a, const std::array<Element, B>& b) {
  std::array<Element, A + B> out{};
  for (std::size_t k = 0; k < A; ++k) out[k] = a[k];
  for (std::size_t k = 0; k < B; ++k) out[A + k] = b[k];
  return out;
}

namespace kinds {

using E = Encoding;

// The three elements every kind starts with.
inline constexpr std::array<Element, 3> kHead{{
    {"code", E::Text},
    {"date", E::DateText},
    {"time", E::TimeText}}};

// Elements 3 to 26 of both stock trade kinds.
inline constexpr std::array<Element, 24> kStkTrade{{
    {"open", E::DecimalText},
    {"avg_price", E::DecimalText},
    {"close", E::DecimalText},
    {"high", E::DecimalText},
    {"low", E::DecimalText},
    {"amount", E::DecimalText},
    {"amount_sum", E::DecimalText},
    {"volume", E::U64},
    {"vol_sum", E::U64},
    {"tick_type", E::U32},
    {"diff_type", E::U32},
    {"diff_price", E::DecimalText},
    {"diff_rate", E::I32},
    {"trade_bid_vol_sum", E::U32},
    {"trade_ask_vol_sum", E::U32},
    {"trade_bid_cnt", E::U32},
    {"trade_ask_cnt", E::U32},
    {"closing_oddlot_shares", E::U32},
    {"closing_oddlot_close", E::OptionalDecimalText},
    {"closing_oddlot_amount", E::OptionalDecimalText},
    {"closing_oddlot_bid_price", E::OptionalDecimalText},
    {"closing_oddlot_ask_price", E::OptionalDecimalText},
    {"fixed_trade_volume", E::U32},
    {"fixed_trade_amount", E::OptionalDecimalText}}};

// The six five-level elements, in the order every book kind carries them.
inline constexpr std::array<Element, 6> kLadders{{
    {"bid_price", E::DecimalLevels},
    {"bid_volume", E::U64Levels},
    {"diff_bid_vol", E::I64Levels},
    {"ask_price", E::DecimalLevels},
    {"ask_volume", E::U64Levels},
    {"diff_ask_vol", E::I64Levels}}};

inline constexpr KindTable<29> kTickStkV1{
    "TickSTKv1", HeaderForm::Array16Counted,
    join(join(kHead, kStkTrade), std::array<Element, 2>{{
                                 {"suspend", E::Boolean},
                                 {"simtrade", E::Boolean}}}),
    false};

inline constexpr KindTable<20> kTickFopV1{
    "TickFOPv1", HeaderForm::Array16Loose,
    join(kHead, std::array<Element, 17>{{
                                 {"open", E::DecimalText},
                                 {"target_kind_price", E::DecimalText},
                                 {"trade_bid_vol_sum", E::U64},
                                 {"trade_ask_vol_sum", E::U64},
                                 {"avg_price", E::DecimalText},
                                 {"close", E::DecimalText},
                                 {"high", E::DecimalText},
                                 {"low", E::DecimalText},
                                 {"amount", E::DecimalText},
                                 {"amount_sum", E::DecimalText},
                                 {"volume", E::U64},
                                 {"vol_sum", E::U64},
                                 {"tick_type", E::U32},
                                 {"diff_type", E::U32},
                                 {"diff_price", E::DecimalText},
                                 {"diff_rate", E::DecimalText},
                                 {"simtrade", E::Boolean}}}),
    true};

inline constexpr KindTable<11> kBidAskStkV1{
    "BidAskSTKv1", HeaderForm::FixArray,
    join(join(kHead, kLadders), std::array<Element, 2>{{
                                 {"suspend", E::Boolean},
                                 {"simtrade", E::Boolean}}}),
    false};

inline constexpr KindTable<17> kBidAskFopV1{
    "BidAskFOPv1", HeaderForm::Array16,
    join(join(join(kHead, std::array<Element, 2>{{
                                 {"bid_vol_sum", E::U64},
                                 {"ask_vol_sum", E::U64}}}), kLadders), std::array<Element, 6>{{
                                 {"first_derived_bid_price", E::DecimalText},
                                 {"first_derived_ask_price", E::DecimalText},
                                 {"first_derived_bid_volume", E::U64},
                                 {"first_derived_ask_volume", E::U64},
                                 {"target_kind_price", E::DecimalText},
                                 {"simtrade", E::Boolean}}}),
    true};

inline constexpr KindTable<36> kQuoteStkV1{
    "QuoteSTKv1", HeaderForm::Array16Counted,
    join(join(join(kHead, kStkTrade), kLadders), std::array<Element, 3>{{
                                 {"avail_borrowing", E::U64},
                                 {"suspend", E::Boolean},
                                 {"simtrade", E::Boolean}}}),
    false};

inline constexpr KindTable<32> kQuoteFopV1{
    "QuoteFOPv1", HeaderForm::Array16Counted,
    join(join(join(kHead, std::array<Element, 18>{{
                                 {"target_kind_price", E::DecimalText},
                                 {"open", E::DecimalText},
                                 {"avg_price", E::DecimalText},
                                 {"close", E::DecimalText},
                                 {"high", E::DecimalText},
                                 {"low", E::DecimalText},
                                 {"amount", E::DecimalText},
                                 {"amount_sum", E::DecimalText},
                                 {"volume", E::U64},
                                 {"vol_sum", E::U64},
                                 {"tick_type", E::U32},
                                 {"diff_type", E::U32},
                                 {"diff_price", E::DecimalText},
                                 {"diff_rate", E::DecimalText},
                                 {"trade_bid_vol_sum", E::U64},
                                 {"trade_ask_vol_sum", E::U64},
                                 {"trade_bid_cnt", E::U32},
                                 {"trade_ask_cnt", E::U32}}}), kLadders), std::array<Element, 5>{{
                                 {"first_derived_bid_price", E::DecimalText},
                                 {"first_derived_ask_price", E::DecimalText},
                                 {"first_derived_bid_volume", E::U64},
                                 {"first_derived_ask_volume", E::U64},
                                 {"simtrade", E::Boolean}}}),
    true};

}  // namespace kinds

// The element of `table` called `name`; a name that is not there does not
// compile where it is used as a constant.
template <std::size_t N>
constexpr std::size_t element_index(const KindTable<N>& table, std::string_view name) {
  for (std::size_t k = 0; k < N; ++k) {
    if (table.elements[k].name == name) return k;
  }
  throw "no such element";
}

template <std::size_t N>
constexpr std::size_t slot_count(const KindTable<N>& table) {
  std::size_t n = 0;
  for (const Element& e : table.elements) n += is_levels(e.enc) ? kLevels : 1;
  return n;
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> first_slots(const KindTable<N>& table) {
  std::array<std::uint8_t, N> s{};
  std::size_t at = 0;
  for (std::size_t k = 0; k < N; ++k) {
    s[k] = static_cast<std::uint8_t>(at);
    at += is_levels(table.elements[k].enc) ? kLevels : 1;
  }
  return s;
}

}  // namespace velvona::stream
