/*
 * Builds the one-line texts of combo contracts, their status and whole combo trades. Larger texts
 * are nested from smaller ones: a trade holds a contract, an order and a status, and a contract
 * holds one ComboBase text for each leg. Fields appear in the order they are added, and optional
 * ones are mostly dropped when they hold nothing worth showing.
 */
#include "textParts.h"
#include "velvona/types/combo.h"
#include "velvona/types/floatText.h"

namespace velvona {

std::string format_combo_base(const ComboBase &b) {
  text::parts p;
  const std::string_view a = codec::kActionTexts[static_cast<int>(b.action)];
  p.add("action=" + text::enum_repr("Action", a, a));
  p.add("security_type=" +
        text::enum_repr("SecurityType", to_string(b.security_type), to_string(b.security_type)));
  p.add("exchange=" + text::enum_repr("Exchange", to_string(b.exchange), to_string(b.exchange)));
  p.add(text::kv_quoted("code", b.code));
  // An absent text and an empty one are treated alike: neither adds a part.
  const auto opt = [&](std::string_view key, const std::optional<std::string> &v) {
    if (v && !v->empty()) p.add(text::kv_quoted(key, *v));
  };
  opt("symbol", b.symbol);
  opt("category", b.category);
  opt("delivery_month", b.delivery_month);
  // Tested for presence alone, so a strike price of 0 that is set still appears.
  if (b.strike_price) p.add("strike_price=" + float_text_short(*b.strike_price));
  opt("option_right", b.option_right);
  return p.wrap("ComboBase");
}

std::string format_combo_contract(const ComboContract &c) {
  std::string out = "ComboContract(legs=[";
  for (std::size_t i = 0; i < c.legs.size(); ++i) {
    if (i) out += ", ";
    out += format_combo_base(c.legs[i]);
  }
  out += "])";
  return out;
}

std::string format_combo_status(const ComboStatus &s) {
  text::parts p;
  p.add(text::kv_quoted("id", s.id));
  const std::string_view st = codec::kStatusTexts[static_cast<int>(s.status)];
  p.add("status=" + text::enum_repr("OrderStatus", st, st));
  const auto opt = [&](std::string_view key, const std::optional<std::string> &v) {
    if (v && !v->empty()) p.add(text::kv_quoted(key, *v));
  };
  opt("status_code", s.status_code);
  opt("msg", s.msg);
  // Both timestamps are shown whenever they are set, even at 0, unlike the price and the counts
  // below.
  if (s.order_ts) p.add("order_ts=" + float_text_short(*s.order_ts));
  if (s.modified_ts) p.add("modified_ts=" + float_text_short(*s.modified_ts));
  if (s.modified_price && *s.modified_price != 0.0) {
    p.add("modified_price=" + float_text_short(*s.modified_price));
  }
  // A count of 0 is left out just like an absent one, so the text can't tell the two apart.
  const auto count = [&](std::string_view key, const std::optional<std::int32_t> &v) {
    if (v && *v != 0) p.add(std::string(key) + "=" + std::to_string(*v));
  };
  count("order_quantity", s.order_quantity);
  count("deal_quantity", s.deal_quantity);
  count("cancel_quantity", s.cancel_quantity);
  if (!s.deals.empty()) {
    // Deals are summed up, not listed: two legs with 1 and 3 fills give "deals={2 legs, 4 fills}".
    std::size_t fills = 0;
    for (const auto &[leg, deals] : s.deals) fills += deals.size();
    p.add("deals={" + std::to_string(s.deals.size()) + " legs, " + std::to_string(fills) +
          " fills}");
  }
  return p.wrap("ComboStatus");
}

std::string format_combo_trade(const ComboTrade &t) {
  return "ComboTrade(contract=" + format_combo_contract(t.contract) +
         ", order=" + format_order_repr(t.order) + ", status=" + format_combo_status(t.status) +
         ")";
}

}  // namespace velvona
