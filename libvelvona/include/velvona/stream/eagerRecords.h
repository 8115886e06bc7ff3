/*
 * Pairs six plain message structs with constexpr field tables that tie each member to its wire
 * name and position. A caller names a record type to decode_message, which passes it to the codec;
 * the matching codec_record overload describes how that type is read. The wire order comes from
 * the table alone, so reordering struct members does not change decoding, while reordering table
 * entries does. Neighbouring entries often share a type, so two swapped ones still compile and put
 * values in the wrong members. The member and table macros keep the shared runs identical across
 * kinds and are undefined before the file ends.
 */
#pragma once
// The eagerly decoded stream messages: one plain record per kind, read whole
// by the record codec from the positional form (an array in element order)
// or the named form (a map keyed by field name or position). Every field is
// required in both forms. The record owns `code`; everything else is a
// plain value, so nothing refers back into the payload once decoding ends.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velvona/codec/record.h"
#include "velvona/codec/valueReaders.h"
#include "velvona/codec/values.h"

namespace velvona::stream {

using codec::Date;
using codec::Decimal;
using codec::TimeOfDay;
using DecimalLadder = std::array<Decimal, 5>;
using UnsignedLadder = std::array<std::uint64_t, 5>;
using SignedLadder = std::array<std::int64_t, 5>;

// Members that several records share, in element order.
#define VN_MSG_HEAD_MEMBERS_ \
  std::string code;          \
  Date date;                 \
  TimeOfDay time;
// Expanded as text rather than inherited, so &R::open in the tables is a pointer to a member of
// the record itself. Integers start at zero. Only the odd-lot prices and amount and the
// fixed-trade amount are optional; since every field is required, an empty optional does not mean
// that the element was left out.
#define VN_MSG_STK_TRADE_MEMBERS_                                                                     \
  Decimal open, avg_price, close, high, low, amount, amount_sum;                                     \
  std::uint64_t volume = 0, vol_sum = 0;                                                             \
  std::uint32_t tick_type = 0, diff_type = 0;                                                        \
  Decimal diff_price;                                                                                \
  std::int32_t diff_rate = 0;                                                                        \
  std::uint32_t trade_bid_vol_sum = 0, trade_ask_vol_sum = 0, trade_bid_cnt = 0, trade_ask_cnt = 0,  \
                closing_oddlot_shares = 0;                                                           \
  std::optional<Decimal> closing_oddlot_close, closing_oddlot_amount, closing_oddlot_bid_price,      \
      closing_oddlot_ask_price;                                                                      \
  std::uint32_t fixed_trade_volume = 0;                                                              \
  std::optional<Decimal> fixed_trade_amount;
// The braces value-initialize the arrays; without them the integer ladders of a
// default-initialized record would hold indeterminate values. The diff ladders are signed so that
// a level can hold a negative number such as -3, which the unsigned volume ladders cannot
// represent.
#define VN_MSG_LADDER_MEMBERS_ \
  DecimalLadder bid_price{};   \
  UnsignedLadder bid_volume{}; \
  SignedLadder diff_bid_vol{}; \
  DecimalLadder ask_price{};   \
  UnsignedLadder ask_volume{}; \
  SignedLadder diff_ask_vol{};

// 29 elements: the head at 0 to 2, the shared trade run at 3 to 26, then suspend at 27 and
// simtrade at 28.
struct TickStkV1Record {
  VN_MSG_HEAD_MEMBERS_
  VN_MSG_STK_TRADE_MEMBERS_
  bool suspend = false, simtrade = false;
};

// 20 elements. It does not use the stock trade run, because the order and several types differ:
// there is no suspend flag and there are no odd-lot or fixed-trade fields.
struct TickFopV1Record {
  VN_MSG_HEAD_MEMBERS_
  Decimal open, target_kind_price;
  // 64-bit here, while the members of the same names in the stock records are 32-bit and stop at
  // 4294967295. Code that handles both families has to use the wider type.
  std::uint64_t trade_bid_vol_sum = 0, trade_ask_vol_sum = 0;
  Decimal avg_price, close, high, low, amount, amount_sum;
  std::uint64_t volume = 0, vol_sum = 0;
  std::uint32_t tick_type = 0, diff_type = 0;
  // diff_rate is a Decimal here but a std::int32_t in the stock records, so the two cannot be read
  // through one shared type.
  Decimal diff_price, diff_rate;
  bool simtrade = false;
};

// The shortest record, with 11 elements: the head at 0 to 2, the ladders at 3 to 8, suspend at 9
// and simtrade at 10.
struct BidAskStkV1Record {
  VN_MSG_HEAD_MEMBERS_
  VN_MSG_LADDER_MEMBERS_
  bool suspend = false, simtrade = false;
};

// 17 elements. The two volume sums at 3 and 4 come before the ladders, which moves those to 5 to
// 10, against 3 to 8 in the stock bid/ask record.
struct BidAskFopV1Record {
  VN_MSG_HEAD_MEMBERS_
  std::uint64_t bid_vol_sum = 0, ask_vol_sum = 0;
  VN_MSG_LADDER_MEMBERS_
  Decimal first_derived_bid_price, first_derived_ask_price;
  std::uint64_t first_derived_bid_volume = 0, first_derived_ask_volume = 0;
  // Element 15 here, near the end, but element 4 in the futures/options tick and element 3 in the
  // quote, so a position cannot be carried from one kind to another.
  Decimal target_kind_price;
  bool simtrade = false;
};

// 36 elements, joining the stock tick's trade run and the stock bid/ask ladders. The trade run
// keeps positions 3 to 26, the ladders follow at 27 to 32, and avail_borrowing is 33.
struct QuoteStkV1Record {
  VN_MSG_HEAD_MEMBERS_
  VN_MSG_STK_TRADE_MEMBERS_
  VN_MSG_LADDER_MEMBERS_
  std::uint64_t avail_borrowing = 0;
  bool suspend = false, simtrade = false;
};

// 32 elements. Although it has most of the futures/options tick's members, their order differs:
// target_kind_price comes before open, and the bid and ask sums follow diff_rate instead of
// preceding avg_price.
struct QuoteFopV1Record {
  VN_MSG_HEAD_MEMBERS_
  Decimal target_kind_price, open, avg_price, close, high, low, amount, amount_sum;
  std::uint64_t volume = 0, vol_sum = 0;
  std::uint32_t tick_type = 0, diff_type = 0;
  Decimal diff_price, diff_rate;
  std::uint64_t trade_bid_vol_sum = 0, trade_ask_vol_sum = 0;
  // These counts sit at 19 and 20, directly before the ladders; the futures/options tick has no
  // such members.
  std::uint32_t trade_bid_cnt = 0, trade_ask_cnt = 0;
  VN_MSG_LADDER_MEMBERS_
  Decimal first_derived_bid_price, first_derived_ask_price;
  std::uint64_t first_derived_bid_volume = 0, first_derived_ask_volume = 0;
  bool simtrade = false;
};

// Field tables in element order: the position of an entry is its element's
// position in the positional form and its integer key in the named form.
// Members whose C++ type names their kind (Decimal, integers, the integer
// ladders) take the default codec.
#define VN_MSG_HEAD_(R)                                                   \
  codec::field<&R::code>("code"), codec::field<&R::date, codec::MessageDate>("date"), \
      codec::field<&R::time, codec::MessageTime>("time")
// Six consecutive entries, the three bid ladders and then the three ask ladders, so the ask prices
// are three places after the bid prices. Where the run starts depends on what the record lists
// before it: 3, 5, 27 or 21 in the four tables below that use it. The list has no trailing comma,
// so each use supplies its own separator.
#define VN_MSG_LADDERS_(R)                                                              \
  codec::field<&R::bid_price, codec::MessageDecimalLadder>("bid_price"),                \
      codec::field<&R::bid_volume>("bid_volume"), codec::field<&R::diff_bid_vol>("diff_bid_vol"), \
      codec::field<&R::ask_price, codec::MessageDecimalLadder>("ask_price"),            \
      codec::field<&R::ask_volume>("ask_volume"), codec::field<&R::diff_ask_vol>("diff_ask_vol")
// Elements 3 to 26 of the stock tick, shared with the stock quote.
#define VN_MSG_STK_TRADE_(R)                                                                   \
  codec::field<&R::open>("open"), codec::field<&R::avg_price>("avg_price"),                    \
      codec::field<&R::close>("close"), codec::field<&R::high>("high"), codec::field<&R::low>("low"), \
      codec::field<&R::amount>("amount"), codec::field<&R::amount_sum>("amount_sum"),          \
      codec::field<&R::volume>("volume"), codec::field<&R::vol_sum>("vol_sum"),                \
      codec::field<&R::tick_type>("tick_type"), codec::field<&R::diff_type>("diff_type"),      \
      codec::field<&R::diff_price>("diff_price"), codec::field<&R::diff_rate>("diff_rate"),    \
      codec::field<&R::trade_bid_vol_sum>("trade_bid_vol_sum"),                                \
      codec::field<&R::trade_ask_vol_sum>("trade_ask_vol_sum"),                                \
      codec::field<&R::trade_bid_cnt>("trade_bid_cnt"), codec::field<&R::trade_ask_cnt>("trade_ask_cnt"), \
      codec::field<&R::closing_oddlot_shares>("closing_oddlot_shares"),                        \
      codec::field<&R::closing_oddlot_close, codec::MessageOptionalDecimal>("closing_oddlot_close"), \
      codec::field<&R::closing_oddlot_amount, codec::MessageOptionalDecimal>("closing_oddlot_amount"), \
      codec::field<&R::closing_oddlot_bid_price, codec::MessageOptionalDecimal>(               \
          "closing_oddlot_bid_price"),                                                         \
      codec::field<&R::closing_oddlot_ask_price, codec::MessageOptionalDecimal>(               \
          "closing_oddlot_ask_price"),                                                         \
      codec::field<&R::fixed_trade_volume>("fixed_trade_volume"),                              \
      codec::field<&R::fixed_trade_amount, codec::MessageOptionalDecimal>("fixed_trade_amount")

// The pointer parameter is unnamed and never read; its type alone selects the overload, so no
// record has to exist to get at its table.
constexpr auto codec_record(TickStkV1Record*) {
  using R = TickStkV1Record;
  // The message name is a separate string from the struct's name, so renaming the struct leaves it
  // unchanged. An entry added to the shared trade run would move suspend and simtrade here, and
  // the ladders and everything after them in the stock quote.
  return codec::record<R>("TickSTKv1", VN_MSG_HEAD_(R), VN_MSG_STK_TRADE_(R),
                          codec::field<&R::suspend, codec::MessageFlag>("suspend"),
                          codec::field<&R::simtrade, codec::MessageFlag>("simtrade"));
}

constexpr auto codec_record(TickFopV1Record*) {
  using R = TickFopV1Record;
  using codec::field;
  // Positions count on from the three head entries: open is 3, target_kind_price 4, the trade sums
  // 5 and 6, avg_price 7, and simtrade closes the table at 19.
  return codec::record<R>(
      "TickFOPv1", VN_MSG_HEAD_(R), field<&R::open>("open"), field<&R::target_kind_price>("target_kind_price"),
      field<&R::trade_bid_vol_sum>("trade_bid_vol_sum"), field<&R::trade_ask_vol_sum>("trade_ask_vol_sum"),
      field<&R::avg_price>("avg_price"), field<&R::close>("close"), field<&R::high>("high"),
      field<&R::low>("low"), field<&R::amount>("amount"), field<&R::amount_sum>("amount_sum"),
      field<&R::volume>("volume"), field<&R::vol_sum>("vol_sum"), field<&R::tick_type>("tick_type"),
      field<&R::diff_type>("diff_type"), field<&R::diff_price>("diff_price"),
      field<&R::diff_rate>("diff_rate"), field<&R::simtrade, codec::MessageFlag>("simtrade"));
}

constexpr auto codec_record(BidAskStkV1Record*) {
  using R = BidAskStkV1Record;
  // MessageFlag is named explicitly for both booleans, since bool is not among the member types
  // that take the default codec.
  return codec::record<R>("BidAskSTKv1", VN_MSG_HEAD_(R), VN_MSG_LADDERS_(R),
                          codec::field<&R::suspend, codec::MessageFlag>("suspend"),
                          codec::field<&R::simtrade, codec::MessageFlag>("simtrade"));
}

constexpr auto codec_record(BidAskFopV1Record*) {
  using R = BidAskFopV1Record;
  using codec::field;
  // The ladders end at 10, which puts the derived prices at 11 and 12, their volumes at 13 and 14,
  // and target_kind_price at 15.
  return codec::record<R>(
      "BidAskFOPv1", VN_MSG_HEAD_(R), field<&R::bid_vol_sum>("bid_vol_sum"),
      field<&R::ask_vol_sum>("ask_vol_sum"), VN_MSG_LADDERS_(R),
      field<&R::first_derived_bid_price>("first_derived_bid_price"),
      field<&R::first_derived_ask_price>("first_derived_ask_price"),
      field<&R::first_derived_bid_volume>("first_derived_bid_volume"),
      field<&R::first_derived_ask_volume>("first_derived_ask_volume"),
      field<&R::target_kind_price>("target_kind_price"), field<&R::simtrade, codec::MessageFlag>("simtrade"));
}

constexpr auto codec_record(QuoteStkV1Record*) {
  using R = QuoteStkV1Record;
  // The order of the macros matters: placing the ladders before the trade run would still compile
  // but would shift both runs to wrong positions.
  return codec::record<R>("QuoteSTKv1", VN_MSG_HEAD_(R), VN_MSG_STK_TRADE_(R), VN_MSG_LADDERS_(R),
                          codec::field<&R::avail_borrowing>("avail_borrowing"),
                          codec::field<&R::suspend, codec::MessageFlag>("suspend"),
                          codec::field<&R::simtrade, codec::MessageFlag>("simtrade"));
}

constexpr auto codec_record(QuoteFopV1Record*) {
  using R = QuoteFopV1Record;
  using codec::field;
  // The entries up to trade_ask_cnt fill 0 to 20, so the ladders take 21 to 26, the derived prices
  // and volumes 27 to 30, and simtrade 31.
  return codec::record<R>(
      "QuoteFOPv1", VN_MSG_HEAD_(R), field<&R::target_kind_price>("target_kind_price"),
      field<&R::open>("open"), field<&R::avg_price>("avg_price"), field<&R::close>("close"),
      field<&R::high>("high"), field<&R::low>("low"), field<&R::amount>("amount"),
      field<&R::amount_sum>("amount_sum"), field<&R::volume>("volume"), field<&R::vol_sum>("vol_sum"),
      field<&R::tick_type>("tick_type"), field<&R::diff_type>("diff_type"),
      field<&R::diff_price>("diff_price"), field<&R::diff_rate>("diff_rate"),
      field<&R::trade_bid_vol_sum>("trade_bid_vol_sum"), field<&R::trade_ask_vol_sum>("trade_ask_vol_sum"),
      field<&R::trade_bid_cnt>("trade_bid_cnt"), field<&R::trade_ask_cnt>("trade_ask_cnt"),
      VN_MSG_LADDERS_(R), field<&R::first_derived_bid_price>("first_derived_bid_price"),
      field<&R::first_derived_ask_price>("first_derived_ask_price"),
      field<&R::first_derived_bid_volume>("first_derived_bid_volume"),
      field<&R::first_derived_ask_volume>("first_derived_ask_volume"),
      field<&R::simtrade, codec::MessageFlag>("simtrade"));
}

#undef VN_MSG_HEAD_
#undef VN_MSG_HEAD_MEMBERS_
#undef VN_MSG_STK_TRADE_MEMBERS_
#undef VN_MSG_LADDER_MEMBERS_
#undef VN_MSG_LADDERS_
#undef VN_MSG_STK_TRADE_

// Reads one record from the start of `payload` (bytes after it are left
// unread) with the full depth budget.
template <class R>
codec::DecodeResult<R> decode_message(std::span<const std::uint8_t> payload) {
  // R appears only in the return type and cannot be deduced, so callers spell it out, as in
  // decode_message<TickStkV1Record>(payload). Nothing here compares the payload with the kind;
  // choosing the right R is up to the caller.
  return codec::decode<R>(payload);
}

}  // namespace velvona::stream
