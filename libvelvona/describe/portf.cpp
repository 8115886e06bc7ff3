// Descriptions of the portfolio handlers: settlements, trading limits,
// margin, account balance, profit and loss with its detail and summary,
// positions and position detail.

#include "dsl.h"
#include "velvona/describe/registry.h"
#include "velvona/describe/schemas.h"

namespace velvona::describe {

namespace {
// Prefix for the record schemas. The request bodies further down spell out their own
// "velvona::server::http::portf::" paths and must not go through portf_path.
constexpr std::string_view kPortf = "velvona::api::api_v1::portf::";
// Joins the prefix and the rest into an owned string: "positions::Unit" gives
// "velvona::api::api_v1::portf::positions::Unit".
std::string portf_path(std::string_view rest) { return std::string(kPortf) + std::string(rest); }

// A request that carries the account fields beside its own: all-of
// [AccountRequest, the inline object of its own fields], described on the all-of.
template <class Own>
Schema account_request_with(Components &c, std::string_view path, std::string description, Own &&own) {
  // The lambda captures own, description and the rest by reference, so it is valid only while this
  // call runs and must not be kept for later.
  return component(c, path, [&](Components &c) {
    // The account part is built before own(c) runs, so a component that the own fields bring in,
    // such as Unit, is built after it. The all-of lists the two in the same order.
    Schema account = build_schema_account_request(c);
    Schema s = all_of({account, own(c)});
    s.description = description;
    return s;
  });
}

// A record that comes as a stock or a futures form: one-of [stock, futures].
template <class Stock, class Futures>
Schema either_form(Components &c, std::string_view path, std::string description, Stock &&stock,
                   Futures &&futures) {
  // As in account_request_with, the captures are references to this call's arguments and must not
  // outlive it.
  return component(c, path, [&](Components &c) {
    // Stock is built and listed first. Keep this order: the note passed as description tells
    // maintainers that the stock form is tried first, and swapping the two would make it untrue.
    Schema first = stock(c);
    Schema second = futures(c);
    Schema s = one_of({first, second});
    s.description = description;
    return s;
  });
}

// The note on a two-form record for its maintainers: the stock form is
// tried first, so its required fields are what keeps a futures value out.
// Where that field must not get a default, a third line says so.
enum class DefaultLine { Told, Left };
// The text becomes the description of the one-of through either_form, so its wording and line
// breaks are part of the output. For ("record", "dseq", Told) the second line names `dseq` and
// ends with "from matching it.", and the last line forbids default values.
std::string two_form_note(std::string_view what, std::string_view field, DefaultLine line) {
  std::string note = "The order of the two forms matters when a " + std::string(what) +
                     " is decoded.\nThe stock form is tried first, and its required fields (such as `" +
                     std::string(field) + "`)";
  // Left also breaks the text in a different place: a newline, not a space, comes before "keep a
  // futures". Merging the two returns would therefore change the descriptions of the records that
  // use Left.
  if (line == DefaultLine::Left) return note + "\nkeep a futures " + std::string(what) + " from matching it.";
  return note + " keep a futures " + std::string(what) +
         " from matching it.\nNo default value may be given to those fields.";
}
}  // namespace

// Unlike the other builders here it is not static, so it can be called from outside this source.
// In this group it is an optional field of the profit and loss, profit and loss detail, and
// position requests.
Schema build_schema_unit(Components &c) {
  return enum_component(c, portf_path("positions::Unit"), {"Common", "Share"});
}

// One dated amount. The get_settlement handler answers with an array of these, so the list is made
// at the endpoint and not here. The lambda leaves its Components unnamed because no field needs
// another component.
static Schema build_schema_settlement(Components &c) {
  return component(c, portf_path("settlements::Settlement"), [](Components &) {
    return object_of({req("date", str()), req("amount", f64()), req("T", i32())});
  });
}

// Nine required 64-bit integers in three groups (trading, margin, short), each with a limit, a
// used and an available value. These amounts are whole numbers, while those in Margin are floating
// point.
static Schema build_schema_trading_limits(Components &c) {
  return component(c, portf_path("trading_limits::TradingLimits"), [](Components &) {
    return object_of({req("trading_limit", i64()), req("trading_used", i64()), req("trading_available", i64()),
                      req("margin_limit", i64()), req("margin_used", i64()), req("margin_available", i64()),
                      req("short_limit", i64()), req("short_used", i64()), req("short_available", i64())});
  });
}

// All the fields share one type and are all required, so a loop over the names takes the place of
// a long list of req entries. A field that is optional or of another type has to be added outside
// the loop.
static Schema build_schema_margin(Components &c) {
  return component(c, portf_path("margin::Margin"), [](Components &) {
    Schema o = object_schema();
    for (const char *name :
         {"yesterday_balance", "today_balance", "deposit_withdrawal", "fee", "tax", "initial_margin",
          "maintenance_margin", "margin_call", "risk_indicator", "royalty_revenue_expenditure", "equity",
          "equity_amount", "option_openbuy_market_value", "option_opensell_market_value",
          "option_open_position", "option_settle_profitloss", "future_open_position",
          "today_future_open_position", "future_settle_profitloss", "available_margin", "plus_margin",
          "plus_margin_indicator", "security_collateral_amount", "order_margin_premium",
          "collateral_amount"}) {
      // The properties are added in the order of the name list, so reordering the names reorders
      // the fields as they are added.
      o.add_property(name, f64());
      // Adding a property does not make it required. Without this second call the field would be
      // described as one that may be absent.
      o.mark_required(name);
    }
    return o;
  });
}

// errmsg is required like the other two, so a balance has to carry the field even when there is no
// error to report.
static Schema build_schema_account_balance(Components &c) {
  return component(c, portf_path("account_balance::AccountBalance"), [](Components &) {
    return object_of({req("acc_balance", f64()), req("date", str()), req("errmsg", str())});
  });
}

// One flat object with three amounts and three days, where Settlement gives a single date and
// amount for each array element. The two shapes are separate components and neither is built from
// the other.
static Schema build_schema_settlement_legacy(Components &c) {
  return component(c, portf_path("settlement::SettlementLegacy"), [](Components &) {
    return object_of({req("t_money", f64()), req("t1_money", f64()), req("t2_money", f64()),
                      req("t_day", str()), req("t1_day", str()), req("t2_day", str())});
  });
}

// The two dates must be present and unit may be left out. The dates are plain strings here: the
// schema itself sets no format and does not say that begin_date must come before end_date.
static Schema build_schema_profit_loss_request(Components &c) {
  return account_request_with(c, "velvona::server::http::portf::ProfitLossRequest",
                              "Profit loss request with date range", [](Components &c) {
                                return object_of({req("begin_date", str()), req("end_date", str()),
                                                  opt("unit", build_schema_unit(c))});
                              });
}

// detail_id is a required 32-bit integer, the same type as the id field in both forms of
// ProfitLoss.
static Schema build_schema_profit_loss_detail_request(Components &c) {
  return account_request_with(c, "velvona::server::http::portf::ProfitLossDetailRequest",
                              "Profit loss detail request", [](Components &c) {
                                return object_of({req("detail_id", i32()), opt("unit", build_schema_unit(c))});
                              });
}

// A futures record shares id, code, quantity, pnl and date with the stock form, but has no dseq,
// price or seqno. Tried as stock, it fails on those three required fields and goes on to the
// futures form. Making all three optional or giving them defaults would let it through as stock.
static Schema build_schema_profit_loss(Components &c) {
  return either_form(
      c, portf_path("profit_loss::ProfitLoss"), two_form_note("record", "dseq", DefaultLine::Told),
      [](Components &c) {
        // Each form is a component of its own, built inside the callback, so the one-of has a
        // named schema for each side. Only pr_ratio and cond may be missing from the stock form.
        return component(c, portf_path("profit_loss::StockProfitLoss"), [](Components &c) {
          return object_of({req("id", i32()), req("code", str()), req("quantity", i32()), req("pnl", f64()),
                            req("date", str()), req("dseq", str()), req("price", f64()),
                            opt("pr_ratio", f64()), opt("cond", build_schema_stock_order_cond(c)),
                            req("seqno", str())});
        });
      },
      [](Components &c) {
        return component(c, portf_path("profit_loss::FutureProfitLoss"), [](Components &c) {
          // direction uses the shared action component, and tax and fee are integers. The detail
          // record describes the same three names with other types, so the field lists cannot be
          // shared.
          return object_of({req("id", i32()), req("code", str()), req("quantity", i32()), req("pnl", f64()),
                            req("date", str()), req("entry_price", f64()), req("cover_price", f64()),
                            req("tax", i32()), req("fee", i32()), req("direction", build_schema_action(c))});
        });
      });
}

// dseq cannot tell the forms apart here, because both require it. The note names cost instead,
// which the stock form requires and the futures form does not have. price, interest and the other
// stock-only required fields have the same effect.
static Schema build_schema_profit_detail(Components &c) {
  return either_form(
      c, portf_path("profit_loss_detail::ProfitDetail"), two_form_note("record", "cost", DefaultLine::Left),
      [](Components &c) {
        return component(c, portf_path("profit_loss_detail::StockProfitDetail"), [](Components &) {
          // quantity is floating point in this form and a 32-bit integer in the futures form. cond
          // is a plain string, not the order condition component that StockProfitLoss uses.
          return object_of({req("date", str()), req("code", str()), req("quantity", f64()), req("dseq", str()),
                            req("fee", i32()), req("tax", i32()), req("currency", str()), req("price", f64()),
                            req("cost", i32()), req("rep_margintrading_amt", i32()),
                            req("rep_collateral", i32()), req("rep_margin", i32()),
                            req("shortselling_fee", i32()), req("ex_dividend_amt", i32()),
                            req("interest", i32()), opt("trade_type", str()), opt("cond", str())});
        });
      },
      [](Components &c) {
        return component(c, portf_path("profit_loss_detail::FutureProfitDetail"), [](Components &) {
          // direction is a plain string here and not the action component, and pnl is an optional
          // integer where FutureProfitLoss has a required floating-point one. The types follow
          // this record alone, so do not align them with the other one.
          return object_of(
              {req("date", str()), req("code", str()), req("quantity", i32()), req("dseq", str()),
               req("fee", f64().with_description(
                              "A 64-bit floating-point number, not a 32-bit integer as in the stock "
                              "record: futures can have fractional fees")),
               req("tax", f64().with_description(
                              "A 64-bit floating-point number, not a 32-bit integer as in the stock "
                              "record: futures can have fractional tax")),
               req("currency", str()), req("direction", str()), req("entry_date", str()),
               req("entry_quantity", i32()), req("entry_seqno", str()), req("entry_price", f64()),
               req("cover_price", f64()), opt("pnl", i32())});
        });
      });
}

// The same date range as ProfitLossRequest but without unit, so this callback needs no Components.
static Schema build_schema_profit_loss_summary_request(Components &c) {
  return account_request_with(c, "velvona::server::http::portf::ProfitLossSummaryRequest",
                              "Profit loss summary request", [](Components &) {
                                return object_of({req("begin_date", str()), req("end_date", str())});
                              });
}

// The forms share six required fields: code, quantity, entry_price, cover_price, pnl and currency.
// Only entry_cost, cover_cost, buy_cost and sell_cost keep a futures line from being taken as
// stock. In the other direction, a stock line lacks the direction, tax and fee that the futures
// form requires.
static Schema build_schema_profit_loss_summary(Components &c) {
  return either_form(
      c, portf_path("profit_loss_summary::ProfitLossSummary"), two_form_note("summary line", "entry_cost", DefaultLine::Left),
      [](Components &c) {
        return component(c, portf_path("profit_loss_summary::StockProfitLossSummary"), [](Components &) {
          return object_of({req("code", str()), req("quantity", i32()), req("entry_price", f64()),
                            req("cover_price", f64()), req("pnl", f64()), req("currency", str()),
                            req("entry_cost", i32()), req("cover_cost", i32()), req("buy_cost", i32()),
                            req("sell_cost", i32()), opt("pr_ratio", f64()), opt("cond", str())});
        });
      },
      [](Components &c) {
        return component(c, portf_path("profit_loss_summary::FutureProfitLossSummary"), [](Components &) {
          return object_of({req("code", str()), req("quantity", i32()), req("entry_price", f64()),
                            req("cover_price", f64()), req("pnl", f64()), req("currency", str()),
                            req("direction", str()), req("tax", i32()), req("fee", i32())});
        });
      });
}

// Wraps the summary lines and their total in one object, so the summary endpoint returns this
// object and not a bare array.
static Schema build_schema_profit_loss_summary_total(Components &c) {
  return component(c, portf_path("profit_loss_summary::ProfitLossSummaryTotal"), [](Components &c) {
    Schema lines = array_of(build_schema_profit_loss_summary(c));
    // Every field of the total is optional, so an empty object is a valid total. buy_cost and
    // sell_cost are floating point here but integers in the stock lines.
    Schema total = component(c, portf_path("profit_loss_summary::ProfitLossTotal"), [](Components &) {
      return object_of({opt("entry_amount", f64()), opt("cover_amount", f64()), opt("quantity", i32()),
                        opt("buy_cost", f64()), opt("sell_cost", f64()), opt("pnl", f64()),
                        opt("pr_ratio", f64())});
    });
    // Both parts are required even when there is nothing to report: the smallest valid answer is
    // an empty profitloss_sum with an empty total object.
    return object_of({req("profitloss_sum", lines), req("total", total)});
  });
}

// unit is the only own field and it is optional, so a body with nothing but the account fields is
// valid.
static Schema build_schema_position_request(Components &c) {
  return account_request_with(c, "velvona::server::http::portf::PositionRequest", "Position request with unit",
                              [](Components &c) { return object_of({opt("unit", build_schema_unit(c))}); });
}

// This is the tightest of the two-form records. All seven futures fields (id, code, direction,
// quantity, price, last_price, pnl) are also required by the stock form, which adds just one more
// required field, yd_quantity. With a default on yd_quantity, every futures position would decode
// as a stock position with that default filled in.
static Schema build_schema_position(Components &c) {
  return either_form(
      c, portf_path("positions::Position"), two_form_note("position", "yd_quantity", DefaultLine::Told),
      [](Components &c) {
        return component(c, portf_path("positions::StockPosition"), [](Components &c) {
          // The fields after yd_quantity are all optional, so they do nothing to keep a futures
          // position out. A new optional field here does not change which form matches.
          return object_of({req("id", i32()), req("code", str()), req("direction", build_schema_action(c)),
                            req("quantity", i32()), req("price", f64()), req("last_price", f64()),
                            req("pnl", f64()), req("yd_quantity", i32()),
                            opt("cond", build_schema_stock_order_cond(c)),
                            opt("margin_purchase_amount", i32()), opt("collateral", i32()),
                            opt("short_sale_margin", i32()), opt("interest", i32())});
        });
      },
      [](Components &c) {
        return component(c, portf_path("positions::FuturePosition"), [](Components &c) {
          return object_of({req("id", i32()), req("code", str()), req("direction", build_schema_action(c)),
                            req("quantity", i32()), req("price", f64()), req("last_price", f64()),
                            req("pnl", f64())});
        });
      });
}

// Unlike the position request, the account fields alone are not enough: detail_id must be present.
static Schema build_schema_position_detail_request(Components &c) {
  return account_request_with(c, "velvona::server::http::portf::PositionDetailRequest",
                              "Position detail request",
                              [](Components &) { return object_of({req("detail_id", i32())}); });
}

// The note is written out here because its wording differs from what two_form_note produces, so an
// edit to that function does not reach this record. Ten required fields are common to both forms.
// A futures detail fails the stock form on cond, ex_dividends, interest, margintrading_amt and
// collateral.
static Schema build_schema_position_detail(Components &c) {
  return either_form(
      c, portf_path("position_detail::PositionDetail"), "PositionDetail is an untagged choice whose variant order matters when JSON is decoded.\n"
      "Stock is tried first; its required field `ex_dividends` (no default)\n"
      "ensures Future JSON won't match.",
      [](Components &c) {
        return component(c, portf_path("position_detail::StockPositionDetail"), [](Components &c) {
          // cond is required here, while StockPosition has it as optional. fee is floating point
          // in both forms of this record.
          return object_of({req("date", str()), req("code", str()), req("quantity", i32()), req("price", f64()),
                            req("last_price", f64()), req("dseq", str()),
                            req("direction", build_schema_action(c)), req("pnl", f64()),
                            req("currency", str()), req("fee", f64()),
                            req("cond", build_schema_stock_order_cond(c)), req("ex_dividends", i32()),
                            req("interest", i32()), req("margintrading_amt", i32()),
                            req("collateral", i32())});
        });
      },
      [](Components &c) {
        return component(c, portf_path("position_detail::FuturePositionDetail"), [](Components &c) {
          // entry_quantity is the one field the stock form lacks. Being required, it keeps a stock
          // detail from matching the futures form.
          return object_of({req("date", str()), req("code", str()), req("quantity", i32()), req("price", f64()),
                            req("last_price", f64()), req("dseq", str()),
                            req("direction", build_schema_action(c)), req("pnl", f64()),
                            req("currency", str()), req("fee", f64()), req("entry_quantity", i32())});
        });
      });
}

// Expands to the braced first argument of describe_endpoint. #handler is joined to the path
// literal, so get_margin gives "velvona::server::http::portf::get_margin". opid is a separate
// argument because it can differ from the handler name, as it does for get_settlements.
#define VN_PORTF_TEXTS(handler, opid, summary, ok) \
  {"velvona::server::http::portf::" #handler, opid, "portfolio", summary, ok}

// The handlers that need only the account share register_json_body_account_request as their body.
// The c inside VN_OUT comes from the macro, since this function has no such name in scope.
static EndpointDescription describe_get_settlement() {
  return describe_endpoint(VN_PORTF_TEXTS(get_settlement, "get_settlement", "Get settlement list",
                                          "Settlement list retrieved successfully"),
                           register_json_body_account_request, VN_OUT(array_of(build_schema_settlement(c))));
}
static EndpointDescription describe_get_trading_limits() {
  return describe_endpoint(VN_PORTF_TEXTS(get_trading_limits, "get_trading_limits", "Get trading limits",
                                          "Trading limits retrieved successfully"),
                           register_json_body_account_request, VN_OUT(build_schema_trading_limits(c)));
}
// The answer is one margin object, not an array, as it also is for the trading limits and the
// account balance.
static EndpointDescription describe_get_margin() {
  return describe_endpoint(VN_PORTF_TEXTS(get_margin, "get_margin", "Get margin info",
                                          "Margin info retrieved successfully"),
                           register_json_body_account_request, VN_OUT(build_schema_margin(c)));
}
static EndpointDescription describe_get_account_balance() {
  return describe_endpoint(VN_PORTF_TEXTS(get_account_balance, "get_account_balance", "Get account balance",
                                          "Account balance retrieved successfully"),
                           register_json_body_account_request, VN_OUT(build_schema_account_balance(c)));
}
// The operation id is "get_settlements_legacy" although the handler is get_settlements, which sets
// it clearly apart from get_settlement. Clients that go by the id see the longer name.
static EndpointDescription describe_get_settlements() {
  return describe_endpoint(VN_PORTF_TEXTS(get_settlements, "get_settlements_legacy",
                                          "Get settlements (legacy format)", "Settlements retrieved successfully"),
                           register_json_body_account_request, VN_OUT(build_schema_settlement_legacy(c)));
}
// VN_BODY takes the name of a builder, not a call to it, while VN_OUT takes a whole expression
// that uses c. That is why array_of can be applied right here for the answer.
static EndpointDescription describe_get_profit_loss() {
  return describe_endpoint(VN_PORTF_TEXTS(get_profit_loss, "get_profit_loss", "Get profit and loss",
                                          "Profit loss retrieved successfully"),
                           VN_BODY(build_schema_profit_loss_request), VN_OUT(array_of(build_schema_profit_loss(c))));
}
static EndpointDescription describe_get_profit_loss_detail() {
  return describe_endpoint(VN_PORTF_TEXTS(get_profit_loss_detail, "get_profit_loss_detail",
                                          "Get profit and loss detail", "Profit loss detail retrieved successfully"),
                           VN_BODY(build_schema_profit_loss_detail_request),
                           VN_OUT(array_of(build_schema_profit_detail(c))));
}
// There is no array_of here: the lines are already an array inside the total object.
static EndpointDescription describe_get_profit_loss_summary() {
  return describe_endpoint(VN_PORTF_TEXTS(get_profit_loss_summary, "get_profit_loss_summary",
                                          "Get profit and loss summary", "Profit loss summary retrieved successfully"),
                           VN_BODY(build_schema_profit_loss_summary_request),
                           VN_OUT(build_schema_profit_loss_summary_total(c)));
}
static EndpointDescription describe_get_positions() {
  return describe_endpoint(VN_PORTF_TEXTS(get_positions, "get_positions", "Get positions",
                                          "Positions retrieved successfully"),
                           VN_BODY(build_schema_position_request), VN_OUT(array_of(build_schema_position(c))));
}
static EndpointDescription describe_get_position_detail() {
  return describe_endpoint(VN_PORTF_TEXTS(get_position_detail, "get_position_detail", "Get position detail",
                                          "Position detail retrieved successfully"),
                           VN_BODY(build_schema_position_detail_request),
                           VN_OUT(array_of(build_schema_position_detail(c))));
}

// The handler name is given once and used both as identifier and as the end of the path string, so
// the two cannot drift apart. The prefix must stay the same as in VN_PORTF_TEXTS.
#define VN_PORTF_ENDPOINT(handler, order) \
  VN_REGISTER_ENDPOINT(handler, "velvona::server::http::portf::" #handler, order)
// The numbers run from 28 to 37 without a gap and the stream handlers go on from 38. They do not
// follow the order of the functions above: get_settlements is 36, after get_positions. An endpoint
// put in the middle means renumbering those behind it.
VN_PORTF_ENDPOINT(get_settlement, 28)
VN_PORTF_ENDPOINT(get_trading_limits, 29)
VN_PORTF_ENDPOINT(get_profit_loss, 30)
VN_PORTF_ENDPOINT(get_margin, 31)
VN_PORTF_ENDPOINT(get_profit_loss_detail, 32)
VN_PORTF_ENDPOINT(get_profit_loss_summary, 33)
VN_PORTF_ENDPOINT(get_account_balance, 34)
VN_PORTF_ENDPOINT(get_positions, 35)
VN_PORTF_ENDPOINT(get_settlements, 36)
VN_PORTF_ENDPOINT(get_position_detail, 37)

}  // namespace velvona::describe
