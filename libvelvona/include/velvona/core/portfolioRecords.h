/*
 * Pairs plain structs with constexpr `codec_record` overloads that list their members, wire names
 * and which of them may be absent, so that one list describes a record for the codec. The place of
 * a field in that list is also its index when a reply arrives as an array, so the order is part of
 * the wire format. Most replies are decoded through a one-field wrapper, whose inner value the
 * request functions hand back. Where stock and futures elements share a list, the required fields
 * of the stock form are what turn a futures element away. Position and profit and loss elements
 * carry an `id`, by which a later detail query finds the cached element and fills its request
 * record.
 */
#pragma once
// The request and reply records of the portfolio queries: balance, margin,
// trading limits, settlements, positions, profit and loss and their details.
// Lists whose elements come in a stock and a futures shape are two-form
// values: the stock form is tried first on the buffered element.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velvona/core/accountCodec.h"
#include "velvona/codec/record.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/types/account.h"

namespace velvona {

using codec::Action;
using codec::StockOrderCond;
using codec::Unit;

// ---- balance, margin, trading limits, settlements ----------------------

struct AccountBalance {
  double acc_balance = 0;
  std::string date;
  std::string errmsg;
};
// The pointer only selects the overload by its type; it has no name and is never read. The text
// handed to `record` is a name of its own and need not match the C++ type, as here.
constexpr auto codec_record(AccountBalance *) {
  using namespace codec;
  // No field carries `kDefaulted`, so the reply has to name all three, `errmsg` included.
  return record<AccountBalance>("AccountBalanceResp", field<&AccountBalance::acc_balance>("acc_balance"),
                                field<&AccountBalance::date>("date"),
                                field<&AccountBalance::errmsg>("errmsg"));
}

struct Margin {
  // The order matches the list in `codec_record` below. Keep the two alike when adding a member,
  // since a member missing from that list is never filled and stays 0.
  double yesterday_balance = 0, today_balance = 0, deposit_withdrawal = 0, fee = 0, tax = 0,
         initial_margin = 0, maintenance_margin = 0, margin_call = 0, risk_indicator = 0,
         royalty_revenue_expenditure = 0, equity = 0, equity_amount = 0,
         option_openbuy_market_value = 0, option_opensell_market_value = 0,
         option_open_position = 0, option_settle_profitloss = 0, future_open_position = 0,
         today_future_open_position = 0, future_settle_profitloss = 0, available_margin = 0,
         plus_margin = 0, plus_margin_indicator = 0, security_collateral_amount = 0,
         order_margin_premium = 0, collateral_amount = 0;
};
// `#name` turns the member's name into the wire key, so renaming a member also renames the key the
// codec looks for. The macro is tied to Margin and is undefined after use, because TradingLimits
// defines it again with another body.
#define VN_F_(name) field<&Margin::name>(#name)
constexpr auto codec_record(Margin *) {
  using namespace codec;
  // Counting from 0, `yesterday_balance` is position 0 and `collateral_amount` position 24. A
  // field inserted in the middle would shift the position of every one after it, so a reply in
  // array form would put its numbers into the wrong members.
  return record<Margin>(
      "PyMargin", VN_F_(yesterday_balance), VN_F_(today_balance), VN_F_(deposit_withdrawal),
      VN_F_(fee), VN_F_(tax), VN_F_(initial_margin), VN_F_(maintenance_margin),
      VN_F_(margin_call), VN_F_(risk_indicator), VN_F_(royalty_revenue_expenditure),
      VN_F_(equity), VN_F_(equity_amount), VN_F_(option_openbuy_market_value),
      VN_F_(option_opensell_market_value), VN_F_(option_open_position),
      VN_F_(option_settle_profitloss), VN_F_(future_open_position),
      VN_F_(today_future_open_position), VN_F_(future_settle_profitloss),
      VN_F_(available_margin), VN_F_(plus_margin), VN_F_(plus_margin_indicator),
      VN_F_(security_collateral_amount), VN_F_(order_margin_premium), VN_F_(collateral_amount));
}
#undef VN_F_

// The balance reply holds its fields directly and only in map form: an
// array or a bin is refused rather than read by position.
struct AccountBalanceCodec {
  // Only a read is declared, as the balance travels in replies alone.
  static bool read(codec::Reader &r, AccountBalance &out);
};
}  // namespace velvona
// Makes the codec above the default for AccountBalance in place of reading it as an ordinary
// record. The specialization has to be seen before anything uses the default codec of
// AccountBalance, so it stands directly after the codec's declaration.
template <>
struct velvona::codec::DefaultCodecT<velvona::AccountBalance> {
  using type = velvona::AccountBalanceCodec;
};
namespace velvona {

// The reply nests the margin under the key `margins`; `margin_request` hands back just the inner
// Margin.
struct MarginsResp {
  Margin margins;
};
constexpr auto codec_record(MarginsResp *) {
  using namespace codec;
  return record<MarginsResp>("MarginsResp", field<&MarginsResp::margins>("margins"));
}

struct TradingLimits {
  // Whole amounts in 64 bits, so a limit above 2,147,483,647 still fits, which the 32-bit members
  // used elsewhere in these records could not hold.
  std::int64_t trading_limit = 0, trading_used = 0, trading_available = 0, margin_limit = 0,
               margin_used = 0, margin_available = 0, short_limit = 0, short_used = 0,
               short_available = 0;
};
// The same helper as for Margin, now bound to TradingLimits; it works only while the wire keys
// equal the member names.
#define VN_F_(name) field<&TradingLimits::name>(#name)
constexpr auto codec_record(TradingLimits *) {
  using namespace codec;
  return record<TradingLimits>("PyTradingLimits", VN_F_(trading_limit), VN_F_(trading_used),
                               VN_F_(trading_available), VN_F_(margin_limit), VN_F_(margin_used),
                               VN_F_(margin_available), VN_F_(short_limit), VN_F_(short_used),
                               VN_F_(short_available));
}
#undef VN_F_

// A wrapper as for the margin: the nine numbers sit one level down, under `trading_limits`.
struct TradingLimitsResp {
  TradingLimits trading_limits;
};
constexpr auto codec_record(TradingLimitsResp *) {
  using namespace codec;
  return record<TradingLimitsResp>("TradingLimitsResp",
                                   field<&TradingLimitsResp::trading_limits>("trading_limits"));
}

struct Settlement {
  std::string date;
  double amount = 0;
  std::int32_t t = 0;  // "T" on the wire
};
constexpr auto codec_record(Settlement *) {
  using namespace codec;
  // The key is spelled out by hand because it differs from the member: `t` in C++, a capital "T"
  // in the map. Deriving it from the member name would look for a key the reply does not have.
  return record<Settlement>("PySettlement", field<&Settlement::date>("date"),
                            field<&Settlement::amount>("amount"), field<&Settlement::t>("T"));
}

struct SettlementsResp {
  std::vector<Settlement> settlements;
};
constexpr auto codec_record(SettlementsResp *) {
  using namespace codec;
  return record<SettlementsResp>("SettlementsResp",
                                 field<&SettlementsResp::settlements>("settlements"));
}

// One element holds three amounts and their three days side by side, where Settlement has one
// amount and one date per element. The pairing is by name: `t1_money` belongs with `t1_day`.
struct SettlementLegacy {
  double t_money = 0, t1_money = 0, t2_money = 0;
  std::string t_day, t1_day, t2_day;
};
constexpr auto codec_record(SettlementLegacy *) {
  using namespace codec;
  using S = SettlementLegacy;
  return record<S>("PySettlementLegacy", field<&S::t_money>("t_money"),
                   field<&S::t1_money>("t1_money"), field<&S::t2_money>("t2_money"),
                   field<&S::t_day>("t_day"), field<&S::t1_day>("t1_day"),
                   field<&S::t2_day>("t2_day"));
}

// Uses the same key, `settlements`, as SettlementsResp although the elements differ, so the key
// does not tell the two replies apart; the type the request function decodes into decides.
struct SettlementLegacyResp {
  std::vector<SettlementLegacy> settlements;
};
constexpr auto codec_record(SettlementLegacyResp *) {
  using namespace codec;
  return record<SettlementLegacyResp>("SettlementLegacyResp",
                                      field<&SettlementLegacyResp::settlements>("settlements"));
}

// ---- positions ----------------------------------------------------------

struct StockPosition {
  // Read from the reply, not counted here. `position_detail_request` is given this number to find
  // the position in the cached list.
  std::int32_t id = 0;
  std::string code;
  // Only a starting value: `direction` is a required field, so a decoded position has the side the
  // reply gave.
  Action direction = Action::Buy;
  std::int32_t quantity = 0;
  double price = 0, last_price = 0, pnl = 0;
  std::int32_t yd_quantity = 0;
  StockOrderCond cond = StockOrderCond::Cash;
  std::int32_t margin_purchase_amount = 0, collateral = 0, short_sale_margin = 0, interest = 0;
};
constexpr auto codec_record(StockPosition *) {
  using namespace codec;
  using S = StockPosition;
  // The first seven fields equal those of FuturePosition in name, type and order, so
  // `yd_quantity`, the eighth, is what tells the forms apart. It must stay required: with
  // `kDefaulted` a seven-element futures array would pass as a stock position, and the futures
  // form would never be tried. The five fields after it may be absent, so a stock array can have
  // from 8 to 13 elements.
  return record<S>("StockPosition", field<&S::id>("id"), field<&S::code>("code"),
                   field<&S::direction>("direction"), field<&S::quantity>("quantity"),
                   field<&S::price>("price"), field<&S::last_price>("last_price"),
                   field<&S::pnl>("pnl"), field<&S::yd_quantity>("yd_quantity"),
                   field<&S::cond>("cond", kDefaulted),
                   field<&S::margin_purchase_amount>("margin_purchase_amount", kDefaulted),
                   field<&S::collateral>("collateral", kDefaulted),
                   field<&S::short_sale_margin>("short_sale_margin", kDefaulted),
                   field<&S::interest>("interest", kDefaulted));
}

// Has no member that StockPosition lacks. A broken stock element could therefore pass as a futures
// position, which is why PositionListCodec looks for the stock-only field before it accepts this
// form.
struct FuturePosition {
  std::int32_t id = 0;
  std::string code;
  Action direction = Action::Buy;
  std::int32_t quantity = 0;
  double price = 0, last_price = 0, pnl = 0;
};
constexpr auto codec_record(FuturePosition *) {
  using namespace codec;
  using S = FuturePosition;
  return record<S>("FuturePosition", field<&S::id>("id"), field<&S::code>("code"),
                   field<&S::direction>("direction"), field<&S::quantity>("quantity"),
                   field<&S::price>("price"), field<&S::last_price>("last_price"),
                   field<&S::pnl>("pnl"));
}

using Position = std::variant<StockPosition, FuturePosition>;
// Marks the variant as a value without a tag on the wire: the shape of the element alone decides
// the form. An alias makes no new type, so the overload really belongs to this pair of
// alternatives, and a second variant of the same two types would clash with it. The call is found
// through the namespace of the alternatives, as std::variant itself lives in std.
constexpr std::string_view codec_untagged(Position *) { return "Position"; }

// The positions of a reply. An element that carries the stock-only field
// (`yd_quantity`, or an eighth array element) but fails the stock form is
// a broken stock position, never a futures one: it is dropped, counted, and
// the first such failure kept for the warning. An element matching neither
// shape fails the reply.
struct PositionList {
  // A default-constructed Position holds the first alternative, a StockPosition with `id` 0, so
  // check which form an element has before reading it.
  std::vector<Position> items;
  // If a reply has 5 elements and one is a broken stock position, `items` has 4 and this is 1. The
  // ids of the others are unaffected, as they come from the reply and not from the index in
  // `items`.
  std::size_t dropped = 0;
  std::string first_drop_error;
};
struct PositionListCodec {
  static bool read(codec::Reader &r, PositionList &out);
};

struct PositionsResp {
  PositionList positions;
};
constexpr auto codec_record(PositionsResp *) {
  using namespace codec;
  // The codec is named at the field because PositionList is no record of its own: it has no
  // `codec_record`, and its count and error text are filled while reading rather than sent.
  return record<PositionsResp>("PositionsResp",
                               field<&PositionsResp::positions, PositionListCodec>("positions"));
}

struct StockPositionDetail {
  std::string date, code;
  std::int32_t quantity = 0;
  double price = 0, last_price = 0;
  std::string dseq;
  Action direction = Action::Buy;
  double pnl = 0;
  std::string currency;
  double fee = 0;
  StockOrderCond cond = StockOrderCond::Cash;
  std::int32_t ex_dividends = 0, interest = 0, margintrading_amt = 0, collateral = 0;
};
constexpr auto codec_record(StockPositionDetail *) {
  using namespace codec;
  using S = StockPositionDetail;
  // All 15 fields are required, unlike the tail of StockPosition. The first ten are shared with
  // FuturePositionDetail; from `cond` on they differ, so a futures element, which has 11 fields
  // and no `cond`, fails here and falls through to the futures form.
  return record<S>("StockPositionDetail", field<&S::date>("date"), field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::price>("price"),
                   field<&S::last_price>("last_price"), field<&S::dseq>("dseq"),
                   field<&S::direction>("direction"), field<&S::pnl>("pnl"),
                   field<&S::currency>("currency"), field<&S::fee>("fee"), field<&S::cond>("cond"),
                   field<&S::ex_dividends>("ex_dividends"), field<&S::interest>("interest"),
                   field<&S::margintrading_amt>("margintrading_amt"),
                   field<&S::collateral>("collateral"));
}

struct FuturePositionDetail {
  std::string date, code;
  std::int32_t quantity = 0;
  double price = 0, last_price = 0;
  std::string dseq;
  Action direction = Action::Buy;
  double pnl = 0;
  std::string currency;
  double fee = 0;
  std::int32_t entry_quantity = 0;
};
constexpr auto codec_record(FuturePositionDetail *) {
  using namespace codec;
  using S = FuturePositionDetail;
  // `entry_quantity` is the only field the stock form does not have. It takes the eleventh place,
  // where the stock form has `cond`.
  return record<S>("FuturePositionDetail", field<&S::date>("date"), field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::price>("price"),
                   field<&S::last_price>("last_price"), field<&S::dseq>("dseq"),
                   field<&S::direction>("direction"), field<&S::pnl>("pnl"),
                   field<&S::currency>("currency"), field<&S::fee>("fee"),
                   field<&S::entry_quantity>("entry_quantity"));
}

using PositionDetail = std::variant<StockPositionDetail, FuturePositionDetail>;
// Unlike the positions list, the details use the plain two-form reading, with no special codec
// that drops and counts broken stock elements.
constexpr std::string_view codec_untagged(PositionDetail *) { return "PositionDetail"; }

struct PositionDetailResp {
  std::vector<PositionDetail> position_detail;
};
constexpr auto codec_record(PositionDetailResp *) {
  using namespace codec;
  return record<PositionDetailResp>(
      "PositionDetailResp", field<&PositionDetailResp::position_detail>("position_detail"));
}

// ---- profit and loss ----------------------------------------------------

struct StockProfitLoss {
  std::int32_t id = 0;
  std::string code;
  std::int32_t quantity = 0;
  double pnl = 0;
  std::string date, dseq;
  double price = 0, pr_ratio = 0;
  StockOrderCond cond = StockOrderCond::Cash;
  std::string seqno;
};
constexpr auto codec_record(StockProfitLoss *) {
  using namespace codec;
  using S = StockProfitLoss;
  // `pr_ratio` and `cond` may be left out of a map, but `seqno` after them is required. In an
  // array their two places must therefore still be there, or `seqno` would not be found at the
  // tenth.
  return record<S>("StockProfitLoss", field<&S::id>("id"), field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::pnl>("pnl"), field<&S::date>("date"),
                   field<&S::dseq>("dseq"), field<&S::price>("price"),
                   field<&S::pr_ratio>("pr_ratio", kDefaulted),
                   field<&S::cond>("cond", kDefaulted), field<&S::seqno>("seqno"));
}

struct FutureProfitLoss {
  std::int32_t id = 0;
  std::string code;
  std::int32_t quantity = 0;
  double pnl = 0;
  std::string date;
  double entry_price = 0, cover_price = 0;
  std::int32_t tax = 0, fee = 0;
  Action direction = Action::Buy;
};
constexpr auto codec_record(FutureProfitLoss *) {
  using namespace codec;
  using S = FutureProfitLoss;
  // Ten fields, as many as the stock form, so the length of an array does not tell the two apart.
  // They part at the sixth element: text (`dseq`) for stock, a number (`entry_price`) for futures.
  // In a map the missing `dseq`, `price` and `seqno` turn a futures element away from the stock
  // form.
  return record<S>("FutureProfitLoss", field<&S::id>("id"), field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::pnl>("pnl"), field<&S::date>("date"),
                   field<&S::entry_price>("entry_price"), field<&S::cover_price>("cover_price"),
                   field<&S::tax>("tax"), field<&S::fee>("fee"),
                   field<&S::direction>("direction"));
}

using ProfitLoss = std::variant<StockProfitLoss, FutureProfitLoss>;
constexpr std::string_view codec_untagged(ProfitLoss *) { return "ProfitLoss"; }

struct ProfitLossResp {
  std::vector<ProfitLoss> profitloss;
};
constexpr auto codec_record(ProfitLossResp *) {
  using namespace codec;
  return record<ProfitLossResp>("ProfitLossResp",
                                field<&ProfitLossResp::profitloss>("profitloss"));
}

struct StockProfitDetail {
  std::string date, code;
  // The number types are the reverse of FutureProfitDetail: here `quantity` is a double and `fee`
  // and `tax` are integers, there `quantity` is an integer and `fee` and `tax` are doubles. Code
  // that handles both forms should not assume one type.
  double quantity = 0;
  std::string dseq;
  std::int32_t fee = 0, tax = 0;
  std::string currency;
  double price = 0;
  std::int32_t cost = 0, rep_margintrading_amt = 0, rep_collateral = 0, rep_margin = 0,
               shortselling_fee = 0, ex_dividend_amt = 0, interest = 0;
  // Kept as text, as is `cond` below, so neither is limited to the values of an enum; in
  // StockProfitLoss `cond` is a StockOrderCond.
  std::string trade_type = "Common";
  std::string cond;
};
constexpr auto codec_record(StockProfitDetail *) {
  using namespace codec;
  using S = StockProfitDetail;
  // The first seven names equal those of FutureProfitDetail. The eighth element decides in an
  // array: a number (`price`) for stock, text (`direction`) for futures. Only the last two fields
  // may be absent, so a stock array has at least 15 elements.
  return record<S>(
      "StockProfitDetail", field<&S::date>("date"), field<&S::code>("code"),
      field<&S::quantity>("quantity"), field<&S::dseq>("dseq"), field<&S::fee>("fee"),
      field<&S::tax>("tax"), field<&S::currency>("currency"), field<&S::price>("price"),
      field<&S::cost>("cost"), field<&S::rep_margintrading_amt>("rep_margintrading_amt"),
      field<&S::rep_collateral>("rep_collateral"), field<&S::rep_margin>("rep_margin"),
      field<&S::shortselling_fee>("shortselling_fee"),
      field<&S::ex_dividend_amt>("ex_dividend_amt"), field<&S::interest>("interest"),
      field<&S::trade_type>("trade_type", kDefaulted), field<&S::cond>("cond", kDefaulted));
}

struct FutureProfitDetail {
  std::string date, code;
  std::int32_t quantity = 0;
  std::string dseq;
  double fee = 0, tax = 0;
  // `direction` is text here, not the Action that FutureProfitLoss uses, so compare it as a
  // string.
  std::string currency, direction, entry_date;
  std::int32_t entry_quantity = 0;
  std::string entry_seqno;
  double entry_price = 0, cover_price = 0;
  std::int32_t pnl = 0;
};
constexpr auto codec_record(FutureProfitDetail *) {
  using namespace codec;
  using S = FutureProfitDetail;
  // `pnl` comes last and may be absent, so an array of 13 elements is still a complete futures
  // detail. Keep it last: a required field after it would take away the option of cutting it off.
  return record<S>("FutureProfitDetail", field<&S::date>("date"), field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::dseq>("dseq"), field<&S::fee>("fee"),
                   field<&S::tax>("tax"), field<&S::currency>("currency"),
                   field<&S::direction>("direction"), field<&S::entry_date>("entry_date"),
                   field<&S::entry_quantity>("entry_quantity"),
                   field<&S::entry_seqno>("entry_seqno"), field<&S::entry_price>("entry_price"),
                   field<&S::cover_price>("cover_price"), field<&S::pnl>("pnl", kDefaulted));
}

using ProfitDetail = std::variant<StockProfitDetail, FutureProfitDetail>;
constexpr std::string_view codec_untagged(ProfitDetail *) { return "ProfitDetail"; }

struct ProfitDetailResp {
  std::vector<ProfitDetail> profitdetail;
};
constexpr auto codec_record(ProfitDetailResp *) {
  using namespace codec;
  return record<ProfitDetailResp>("ProfitDetailResp",
                                  field<&ProfitDetailResp::profitdetail>("profitdetail"));
}

struct StockProfitLossSummary {
  std::string code;
  std::int32_t quantity = 0;
  double entry_price = 0, cover_price = 0, pnl = 0;
  std::string currency;
  std::int32_t entry_cost = 0, cover_cost = 0, buy_cost = 0, sell_cost = 0;
  double pr_ratio = 0;
  std::string cond;
};
constexpr auto codec_record(StockProfitLossSummary *) {
  using namespace codec;
  using S = StockProfitLossSummary;
  // The first six fields are shared with the futures summary. The seventh is a number
  // (`entry_cost`) here and text (`direction`) there. With `pr_ratio` and `cond` absent a stock
  // array still has 10 elements, one more than the 9 of the futures form.
  return record<S>("StockProfitLossSummary", field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::entry_price>("entry_price"),
                   field<&S::cover_price>("cover_price"), field<&S::pnl>("pnl"),
                   field<&S::currency>("currency"), field<&S::entry_cost>("entry_cost"),
                   field<&S::cover_cost>("cover_cost"), field<&S::buy_cost>("buy_cost"),
                   field<&S::sell_cost>("sell_cost"), field<&S::pr_ratio>("pr_ratio", kDefaulted),
                   field<&S::cond>("cond", kDefaulted));
}

struct FutureProfitLossSummary {
  std::string code;
  std::int32_t quantity = 0;
  double entry_price = 0, cover_price = 0, pnl = 0;
  std::string currency, direction;
  std::int32_t tax = 0, fee = 0;
};
constexpr auto codec_record(FutureProfitLossSummary *) {
  using namespace codec;
  using S = FutureProfitLossSummary;
  return record<S>("FutureProfitLossSummary", field<&S::code>("code"),
                   field<&S::quantity>("quantity"), field<&S::entry_price>("entry_price"),
                   field<&S::cover_price>("cover_price"), field<&S::pnl>("pnl"),
                   field<&S::currency>("currency"), field<&S::direction>("direction"),
                   field<&S::tax>("tax"), field<&S::fee>("fee"));
}

using ProfitLossSummary = std::variant<StockProfitLossSummary, FutureProfitLossSummary>;
constexpr std::string_view codec_untagged(ProfitLossSummary *) { return "ProfitLossSummary"; }

struct ProfitLossTotal {
  double entry_amount = 0, cover_amount = 0;
  std::int32_t quantity = 0;
  double buy_cost = 0, sell_cost = 0, pnl = 0, pr_ratio = 0;
};
constexpr auto codec_record(ProfitLossTotal *) {
  using namespace codec;
  using S = ProfitLossTotal;
  // Every field may be absent, so an empty map decodes to a total of all zeros. A zero in the
  // result therefore does not show whether the reply gave the number.
  return record<S>("ProfitLossTotal", field<&S::entry_amount>("entry_amount", kDefaulted),
                   field<&S::cover_amount>("cover_amount", kDefaulted),
                   field<&S::quantity>("quantity", kDefaulted),
                   field<&S::buy_cost>("buy_cost", kDefaulted),
                   field<&S::sell_cost>("sell_cost", kDefaulted),
                   field<&S::pnl>("pnl", kDefaulted), field<&S::pr_ratio>("pr_ratio", kDefaulted));
}

struct ProfitLossSummaryTotal {
  std::vector<ProfitLossSummary> profitloss_sum;
  ProfitLossTotal total;
};
constexpr auto codec_record(ProfitLossSummaryTotal *) {
  using namespace codec;
  using S = ProfitLossSummaryTotal;
  // `total` itself is required even though its own fields are not: the key must be there, if only
  // with an empty map. No wrapper surrounds this record, and `profitloss_sum_request` returns it
  // whole.
  return record<S>("ProfitLossSummaryTotal", field<&S::profitloss_sum>("profitloss_sum"),
                   field<&S::total>("total"));
}

// ---- requests -----------------------------------------------------------

struct ProfitLossSumIn {
  Account account;
  // Passed on as text; neither the format nor the order of the two dates is checked by this
  // record.
  std::string begin_date, end_date;
};
constexpr auto codec_record(ProfitLossSumIn *) {
  using namespace codec;
  using S = ProfitLossSumIn;
  return record<S>("ProfitLossSumIn", field<&S::account>("account"),
                   field<&S::begin_date>("begin_date"), field<&S::end_date>("end_date"));
}

struct ProfitLossIn {
  Account account;
  std::string begin_date, end_date;
  Unit unit = Unit::Common;
};
constexpr auto codec_record(ProfitLossIn *) {
  using namespace codec;
  using S = ProfitLossIn;
  // ProfitLossSumIn with `unit` added at the end. `unit` has no skip flag, so it is written even
  // when it is the default `Common`.
  return record<S>("ProfitLossIn", field<&S::account>("account"),
                   field<&S::begin_date>("begin_date"), field<&S::end_date>("end_date"),
                   field<&S::unit>("unit"));
}

struct PositionsIn {
  Account account;
  Unit unit = Unit::Common;
};
constexpr auto codec_record(PositionsIn *) {
  using namespace codec;
  return record<PositionsIn>("PositionsIn", field<&PositionsIn::account>("account"),
                             field<&PositionsIn::unit>("unit"));
}

struct PositionDetailIn {
  Account account;
  std::string code;
  Action action = Action::Buy;
  // Empty for a futures position, which has no order condition to take it from; FuturePosition
  // lacks the `cond` of StockPosition.
  std::optional<StockOrderCond> ttype;
};
constexpr auto codec_record(PositionDetailIn *) {
  using namespace codec;
  using S = PositionDetailIn;
  // With `kSkipIfAbsent` an empty `ttype` leaves its key out of the map instead of sending a nil,
  // so the request then has three keys rather than four.
  return record<S>("PositionDetailIn", field<&S::account>("account"), field<&S::code>("code"),
                   field<&S::action>("action"),
                   field<&S::ttype>("ttype", kOptional, kSkipIfAbsent));
}

// Names one stock record by its own details instead of its `id`. The cached StockProfitLoss has
// members of the same types for them, among them `seqno`, `price` and `dseq`, which is why the
// list has to be queried before the detail.
struct StockProfitLossDetailIn {
  Account account;
  std::string stock;
  StockOrderCond ttype = StockOrderCond::Cash;
  std::string tdate, seqno;
  double price = 0;
  std::string dseq;
  Unit unit = Unit::Common;
};
constexpr auto codec_record(StockProfitLossDetailIn *) {
  using namespace codec;
  using S = StockProfitLossDetailIn;
  return record<S>("StockProfitLossDetailIn", field<&S::account>("account"),
                   field<&S::stock>("stock"), field<&S::ttype>("ttype"),
                   field<&S::tdate>("tdate"), field<&S::seqno>("seqno"),
                   field<&S::price>("price"), field<&S::dseq>("dseq"), field<&S::unit>("unit"));
}

// The futures counterpart, with fewer keys. It has no place for a unit, so the `unit` given to
// `profit_loss_detail_request` can only reach the stock form of the request.
struct FutureProfitLossDetailIn {
  Account account;
  std::string stock, tdate;
  // An Action, matching `direction` in FutureProfitLoss, so the cached value needs no conversion
  // from text.
  Action direction = Action::Buy;
};
constexpr auto codec_record(FutureProfitLossDetailIn *) {
  using namespace codec;
  using S = FutureProfitLossDetailIn;
  return record<S>("FutureProfitLossDetailIn", field<&S::account>("account"),
                   field<&S::stock>("stock"), field<&S::tdate>("tdate"),
                   field<&S::direction>("direction"));
}

}  // namespace velvona
