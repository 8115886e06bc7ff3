// The balance, margin, trading-limit and settlement result classes.
#include <utility>

#include "classes.h"
#include "portfolio/portfolioOut.h"
#include "portfolio/resultClass.h"
#include "types/getters.h"

namespace velvona::py {

namespace {

// Settlement
using SettlementObject = cell_object<Settlement>;

// Ties the object type and spec to a one-argument macro, so the table lists bare field names. It
// is undefined after the table because the next class defines it again with another body, which
// the preprocessor rejects while the old one stands.
#define F_(f) VN_PF_FIELD(SettlementObject, Settlement_spec, f)
// VN_GETSET_END has to stay last: CPython walks the table until it meets the closing entry and
// would otherwise read past the array.
PyGetSetDef Settlement_getset[] = {
    F_(date), F_(amount), F_(t), VN_GETSET_END};
#undef F_

// The short form, with the date bare. A date whose text is 2024-01-02 prints as date=2024-01-02
// here and as date='2024-01-02' in the repr form below.
std::string Settlement_str_text(const Settlement &v) {
  return fmt::format("Settlement(date={}, amount={}, t={})",
                     portfolio::text_of(v.date), portfolio::text_of(v.amount), portfolio::text_of(v.t));
}

// The same three fields as the short form; only the quotes round the date differ.
std::string Settlement_repr_text(const Settlement &v) {
  return fmt::format("Settlement(date='{}', amount={}, t={})",
                     portfolio::text_of(v.date), portfolio::text_of(v.amount), portfolio::text_of(v.t));
}

}  // namespace

// Stands outside the unnamed namespace on purpose. Inside, the line would declare a separate
// variable with internal linkage, which other sources could not link to.
extern class_spec Settlement_spec;
VN_PF_CLASS(Settlement, SettlementObject)

PyObject *settlement_into_py(Settlement value) {
  // The value is moved into the new Python object, so no copy of its strings is needed.
  return create<SettlementObject>(Settlement_spec, std::move(value));
}

namespace {

// SettlementLegacy
using SettlementLegacyObject = cell_object<SettlementLegacy>;

// The same macro as for Settlement, now bound to the legacy object and spec. A field listed with
// the wrong binding would read another class's object.
#define F_(f) VN_PF_FIELD(SettlementLegacyObject, SettlementLegacy_spec, f)
// Six flat fields, an amount and a day for each of three settlement steps, where Settlement has
// one object per step with `t` telling them apart.
PyGetSetDef SettlementLegacy_getset[] = {
    F_(t_money), F_(t1_money), F_(t2_money), F_(t_day), F_(t1_day), F_(t2_day), VN_GETSET_END};
#undef F_

// Shows the three amounts and leaves out the days; code that needs the days reads the attributes
// or the repr form.
std::string SettlementLegacy_str_text(const SettlementLegacy &v) {
  return fmt::format("SettlementLegacy(t_money={}, t1_money={}, t2_money={})",
                     portfolio::text_of(v.t_money), portfolio::text_of(v.t1_money), portfolio::text_of(v.t2_money));
}

// Adds the three days in quotes, after the amounts. The amounts stay unquoted.
std::string SettlementLegacy_repr_text(const SettlementLegacy &v) {
  // Placeholders and arguments match by position, so a new field must go into both at the same
  // place. fmt ignores a surplus argument without an error, so a forgotten placeholder shows only
  // in the output.
  return fmt::format("SettlementLegacy(t_money={}, t1_money={}, t2_money={}, t_day='{}', t1_day='{}', t2_day='{}')",
                     portfolio::text_of(v.t_money), portfolio::text_of(v.t1_money), portfolio::text_of(v.t2_money), portfolio::text_of(v.t_day), portfolio::text_of(v.t1_day), portfolio::text_of(v.t2_day));
}

}  // namespace

extern class_spec SettlementLegacy_spec;
VN_PF_CLASS(SettlementLegacy, SettlementLegacyObject)

PyObject *settlement_legacy_into_py(SettlementLegacy value) {
  // Also makes the default object of ListSettlementsCall::callback_result, which passes a value
  // with no reply behind it.
  return create<SettlementLegacyObject>(SettlementLegacy_spec, std::move(value));
}

namespace {

// AccountBalance
using AccountBalanceObject = cell_object<AccountBalance>;

#define F_(f) VN_PF_FIELD(AccountBalanceObject, AccountBalance_spec, f)
// `errmsg` is an attribute like the other two, so Python can read it although the short text form
// leaves it out.
PyGetSetDef AccountBalance_getset[] = {
    F_(acc_balance), F_(date), F_(errmsg), VN_GETSET_END};
#undef F_

// `errmsg` is not printed here. A balance that carries a message looks like any other under print,
// and only repr or the attribute shows it.
std::string AccountBalance_str_text(const AccountBalance &v) {
  return fmt::format("AccountBalance(acc_balance={}, date={})",
                     portfolio::text_of(v.acc_balance), portfolio::text_of(v.date));
}

// The date and `errmsg` are quoted, so an empty message is still visible as ''. Quotes inside the
// message are not escaped, so the text is meant for reading and not for parsing back.
std::string AccountBalance_repr_text(const AccountBalance &v) {
  return fmt::format("AccountBalance(acc_balance={}, date='{}', errmsg='{}')",
                     portfolio::text_of(v.acc_balance), portfolio::text_of(v.date), portfolio::text_of(v.errmsg));
}

}  // namespace

extern class_spec AccountBalance_spec;
VN_PF_CLASS(AccountBalance, AccountBalanceObject)

PyObject *account_balance_into_py(AccountBalance value) {
  // AccountBalanceCall uses this both for a reply and, with a default value, for callback_result.
  return create<AccountBalanceObject>(AccountBalance_spec, std::move(value));
}

namespace {

// TradingLimits
using TradingLimitsObject = cell_object<TradingLimits>;

#define F_(f) VN_PF_FIELD(TradingLimitsObject, TradingLimits_spec, f)
// Three groups of limit, used and available: trading, margin and short. The sequence is the one in
// which the repr form prints them.
PyGetSetDef TradingLimits_getset[] = {
    F_(trading_limit), F_(trading_used), F_(trading_available), F_(margin_limit), F_(margin_used), F_(margin_available), F_(short_limit), F_(short_used), F_(short_available), VN_GETSET_END};
#undef F_

// Picks the available figure of each group, since these tell what can still be used.
std::string TradingLimits_str_text(const TradingLimits &v) {
  return fmt::format("TradingLimits(trading_available={}, margin_available={}, short_available={})",
                     portfolio::text_of(v.trading_available), portfolio::text_of(v.margin_available), portfolio::text_of(v.short_available));
}

// Gives all nine figures as stored. The available ones are not worked out from the other two: with
// a limit of 100 and 30 used, it prints whatever the field holds, even if that is not 70.
std::string TradingLimits_repr_text(const TradingLimits &v) {
  return fmt::format("TradingLimits(trading_limit={}, trading_used={}, trading_available={}, margin_limit={}, margin_used={}, margin_available={}, short_limit={}, short_used={}, short_available={})",
                     portfolio::text_of(v.trading_limit), portfolio::text_of(v.trading_used), portfolio::text_of(v.trading_available), portfolio::text_of(v.margin_limit), portfolio::text_of(v.margin_used), portfolio::text_of(v.margin_available), portfolio::text_of(v.short_limit), portfolio::text_of(v.short_used), portfolio::text_of(v.short_available));
}

}  // namespace

extern class_spec TradingLimits_spec;
VN_PF_CLASS(TradingLimits, TradingLimitsObject)

PyObject *trading_limits_into_py(TradingLimits value) {
  // A default value gives an object too, which TradingLimitsCall::callback_result relies on.
  return create<TradingLimitsObject>(TradingLimits_spec, std::move(value));
}

namespace {

// Margin
using MarginObject = cell_object<Margin>;

#define F_(f) VN_PF_FIELD(MarginObject, Margin_spec, f)
// The repr form below repeats these fields in the same sequence. A field added here becomes an
// attribute but shows up in no text until it is added there as well.
PyGetSetDef Margin_getset[] = {
    F_(yesterday_balance), F_(today_balance), F_(deposit_withdrawal), F_(fee), F_(tax), F_(initial_margin), F_(maintenance_margin), F_(margin_call), F_(risk_indicator), F_(royalty_revenue_expenditure), F_(equity), F_(equity_amount), F_(option_openbuy_market_value), F_(option_opensell_market_value), F_(option_open_position), F_(option_settle_profitloss), F_(future_open_position), F_(today_future_open_position), F_(future_settle_profitloss), F_(available_margin), F_(plus_margin), F_(plus_margin_indicator), F_(security_collateral_amount), F_(order_margin_premium), F_(collateral_amount), VN_GETSET_END};
#undef F_

// Three figures out of the long list, and not in table order: `risk_indicator` comes last here but
// before `equity` in the table.
std::string Margin_str_text(const Margin &v) {
  return fmt::format("Margin(equity={}, available_margin={}, risk_indicator={})",
                     portfolio::text_of(v.equity), portfolio::text_of(v.available_margin), portfolio::text_of(v.risk_indicator));
}

// No value is quoted, unlike the dates in the settlement and balance classes.
std::string Margin_repr_text(const Margin &v) {
  // With this many fields, matching by position is the thing to watch: two swapped arguments still
  // compile and print a believable number under the wrong name. Change the format and the argument
  // list together, in table order.
  return fmt::format("Margin(yesterday_balance={}, today_balance={}, deposit_withdrawal={}, fee={}, tax={}, initial_margin={}, maintenance_margin={}, margin_call={}, risk_indicator={}, royalty_revenue_expenditure={}, equity={}, equity_amount={}, option_openbuy_market_value={}, option_opensell_market_value={}, option_open_position={}, option_settle_profitloss={}, future_open_position={}, today_future_open_position={}, future_settle_profitloss={}, available_margin={}, plus_margin={}, plus_margin_indicator={}, security_collateral_amount={}, order_margin_premium={}, collateral_amount={})",
                     portfolio::text_of(v.yesterday_balance), portfolio::text_of(v.today_balance), portfolio::text_of(v.deposit_withdrawal), portfolio::text_of(v.fee), portfolio::text_of(v.tax), portfolio::text_of(v.initial_margin), portfolio::text_of(v.maintenance_margin), portfolio::text_of(v.margin_call), portfolio::text_of(v.risk_indicator), portfolio::text_of(v.royalty_revenue_expenditure), portfolio::text_of(v.equity), portfolio::text_of(v.equity_amount), portfolio::text_of(v.option_openbuy_market_value), portfolio::text_of(v.option_opensell_market_value), portfolio::text_of(v.option_open_position), portfolio::text_of(v.option_settle_profitloss), portfolio::text_of(v.future_open_position), portfolio::text_of(v.today_future_open_position), portfolio::text_of(v.future_settle_profitloss), portfolio::text_of(v.available_margin), portfolio::text_of(v.plus_margin), portfolio::text_of(v.plus_margin_indicator), portfolio::text_of(v.security_collateral_amount), portfolio::text_of(v.order_margin_premium), portfolio::text_of(v.collateral_amount));
}

}  // namespace

extern class_spec Margin_spec;
VN_PF_CLASS(Margin, MarginObject)

PyObject *margin_into_py(Margin value) {
  // Takes the Margin by value and moves it, so callers that still need theirs pass a copy.
  return create<MarginObject>(Margin_spec, std::move(value));
}

namespace {

}  // namespace

}  // namespace velvona::py
