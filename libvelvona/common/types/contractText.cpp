/*
 * Maps wire texts to contract enums and writes contracts as text. The two wire functions replace
 * unknown input with a default instead of failing, and RowContractTable uses them to fill its
 * records. format_base_contract gives a short form with quoted texts, while format_contract gives
 * a full one that is headed by the kind of contract and leaves out empty, zero and default values.
 */
#include "textParts.h"
#include "velvona/types/contract.h"
#include "velvona/types/floatText.h"

namespace velvona {

SecurityType security_type_from_wire(std::string_view text) {
  if (text == "IND") return SecurityType::IND;
  if (text == "FUT") return SecurityType::FUT;
  if (text == "OPT") return SecurityType::OPT;
  // Everything else, including empty text and lower-case spellings such as "fut", becomes a stock.
  return SecurityType::STK;
}

Exchange exchange_from_wire(std::string_view text) {
  // Text that parse_exchange can't read becomes TSE, so callers can't tell a fallback from a real
  // TSE.
  return parse_exchange(text).value_or(Exchange::TSE);
}

std::string format_base_contract(const BaseContract &c) {
  std::string out = "Contract(security_type=" + text::quoted(to_string(c.security_type));
  out += ", exchange=" + text::quoted(to_string(c.exchange));
  out += ", code=" + text::quoted(c.code);
  // Tested for presence alone: a target code that is set but empty is still printed.
  if (c.target_code) out += ", target_code=" + text::quoted(*c.target_code);
  out += ')';
  return out;
}

namespace {

std::string_view kind_word(SecurityType t) {
  switch (t) {
    case SecurityType::IND:
      return "Index";
    case SecurityType::STK:
      return "Stock";
    case SecurityType::FUT:
      return "Future";
    case SecurityType::OPT:
      return "Option";
  }
  // Reached just for a value outside the four enumerators, which is then named like a stock.
  return "Stock";
}

// 0.0 and -0.0 are left out; NaN compares unequal and is shown.
bool nonzero(double v) { return v != 0.0; }

}  // namespace

std::string format_contract(const ContractRecord &c) {
  text::parts p;
  const std::string_view st = to_string(c.security_type);
  const std::string_view ex = to_string(c.exchange);
  p.add("security_type=" + text::enum_repr("SecurityType", st, st));
  const bool derivative =
      c.security_type == SecurityType::FUT || c.security_type == SecurityType::OPT;
  // TAIFEX goes without saying for futures and options, so it is left out there. A future on
  // another exchange, or a stock marked TAIFEX, still shows it.
  if (!(derivative && c.exchange == Exchange::TAIFEX)) {
    p.add("exchange=" + text::enum_repr("Exchange", ex, ex));
  }
  const auto text_part = [&](std::string_view key, const std::string &v) {
    if (!v.empty()) p.add(text::kv_quoted(key, v));
  };
  const auto float_part = [&](std::string_view key, double v) {
    // Uses the form that keeps a decimal point, so a whole value such as 100 reads as a float,
    // "100.0".
    if (nonzero(v)) p.add(std::string(key) + "=" + format_float_value(v));
  };
  const auto int_part = [&](std::string_view key, std::int64_t v) {
    if (v != 0) p.add(std::string(key) + "=" + std::to_string(v));
  };
  text_part("code", c.code);
  text_part("symbol", c.symbol);
  text_part("name", c.name);
  text_part("category", c.category);
  // TWD is the default and is left out, as is an empty currency.
  if (!c.currency.empty() && c.currency != "TWD") {
    p.add("currency=" + text::enum_repr("Currency", c.currency, c.currency));
  }
  text_part("delivery_month", c.delivery_month);
  text_part("delivery_date", c.delivery_date);
  float_part("strike_price", c.strike_price);
  if (!c.option_right.empty()) {
    // "C" is shown under the name Call and "P" under Put, with the raw letter kept as the value.
    // Other text serves as both name and value.
    std::string_view name = c.option_right;
    if (c.option_right == "C") name = "Call";
    if (c.option_right == "P") name = "Put";
    p.add("option_right=" + text::enum_repr("OptionRight", name, c.option_right));
  }
  text_part("underlying_kind", c.underlying_kind);
  text_part("underlying_code", c.underlying_code);
  float_part("unit", c.unit);
  int_part("multiplier", c.multiplier);
  float_part("limit_up", c.limit_up);
  float_part("limit_down", c.limit_down);
  float_part("reference", c.reference);
  text_part("update_date", c.update_date);
  int_part("margin_trading_balance", c.margin_trading_balance);
  int_part("short_selling_balance", c.short_selling_balance);
  // Both an empty value and "No" are left out, so a missing day_trade part can mean either.
  if (!c.day_trade.empty() && c.day_trade != "No") {
    p.add("day_trade=" + text::enum_repr("DayTrade", c.day_trade, c.day_trade));
  }
  text_part("target_code", c.target_code);
  return p.wrap(kind_word(c.security_type));
}

}  // namespace velvona
