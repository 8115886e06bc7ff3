// The portfolio queries over the session's request exchange.
#include "velvona/core/portfolio.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "velvona/log.h"
#include "velvona/core/requestResponse.h"
#include "velvona/types/debugText.h"

namespace velvona {

namespace {

// Runs the portfolio queries (balance, margin, limits, settlements, profit and loss, positions)
// through request_response and hands back the useful part of each reply. The profit-and-loss and
// position listings are also stored per account in the client's caches. The two detail queries
// take a row id and look it up there to build their request, so they fail unless a listing for
// that account is cached; in simulation they return an empty list at once. The decoders at the end
// read the balance strictly by field name and sort position rows into stock and futures, counting
// malformed stock rows instead of failing on them.
constexpr std::string_view kPositionsTarget = "velvona::api::api_v1::portf::position_unit";
constexpr std::string_view kPositionDetailTarget = "velvona::api::api_v1::portf::position_detail";
constexpr std::string_view kProfitLossDetailTarget =
    "velvona::api::api_v1::portf::profit_loss_detail";

// The reasons of the detail queries' cache failures (ClientError::Response).
constexpr std::string_view kNoCachedPositions = "no cached positions, call list_positions first";
constexpr std::string_view kPositionIdNotCached = "detail_id {} not found in cached positions";
constexpr std::string_view kProfitLossIdNotCached =
    "detail_id {} not found in cache for {}; call list_profit_loss first";

ClientError cache_failure(std::string_view api, std::string reason) {
  return ClientError(ClientError::Response{std::string(api), std::move(reason)});
}

}  // namespace

std::shared_ptr<PortfolioCaches> make_portfolio_caches() {
  return std::make_shared<PortfolioCaches>();
}

// Joins broker and account with a colon: broker "B1" and account "42" give "B1:42", and the
// reserve asks for those 2 + 1 + 2 = 5 characters. Both caches use this key to store and to find,
// so a change here moves both sides together.
std::string portfolio_cache_key(const Account &account) {
  std::string key;
  key.reserve(account.broker_id.size() + 1 + account.account_id.size());
  key.append(account.broker_id).append(":").append(account.account_id);
  return key;
}

std::optional<std::vector<Position>> cached_positions(ApiClient &c, const Account &account) {
  return c.portfolio_caches().positions.find(portfolio_cache_key(account));
}
std::optional<std::vector<ProfitLoss>> cached_profit_loss(ApiClient &c, const Account &account) {
  return c.portfolio_caches().profit_loss.find(portfolio_cache_key(account));
}

asio::awaitable<ApiResult<AccountBalance>> account_balance_request(ApiClient &c, std::string topic,
                                                                   Account account,
                                                                   std::uint32_t timeout_ms) {
  std::string debug = debug_record("AccountBalanceIn").field("account", account).done();
  co_return co_await request_response<AccountBalance>(c, std::move(topic), account, std::move(debug),
                                              timeout_ms);
}

asio::awaitable<ApiResult<Margin>> margin_request(ApiClient &c, std::string topic, Account account,
                                                  std::uint32_t timeout_ms) {
  std::string debug = debug_record("MarginIn").field("account", account).done();
  auto r = co_await request_response<MarginsResp>(c, std::move(topic), account, std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  // r is local, but a member of it is not moved implicitly, so std::move is what allows a move
  // instead of a copy out of the reply wrapper.
  co_return std::move(r.value().margins);
}

asio::awaitable<ApiResult<TradingLimits>> trading_limits_request(ApiClient &c, std::string topic,
                                                                 Account account,
                                                                 std::uint32_t timeout_ms) {
  std::string debug = debug_record("TradingLimitsIn").field("account", account).done();
  auto r = co_await request_response<TradingLimitsResp>(c, std::move(topic), account, std::move(debug),
                                                timeout_ms);
  if (!r) co_return r.error();
  co_return std::move(r.value().trading_limits);
}

asio::awaitable<ApiResult<std::vector<Settlement>>> settlements_request(ApiClient &c,
                                                                        std::string topic,
                                                                        Account account,
                                                                        std::uint32_t timeout_ms) {
  std::string debug = debug_record("SettlementsIn").field("account", account).done();
  auto r = co_await request_response<SettlementsResp>(c, std::move(topic), account, std::move(debug),
                                              timeout_ms);
  if (!r) co_return r.error();
  co_return std::move(r.value().settlements);
}

asio::awaitable<ApiResult<std::vector<SettlementLegacy>>> settlement_request(
    ApiClient &c, std::string topic, Account account, std::uint32_t timeout_ms) {
  std::string debug =
      debug_record("SettlementLegacyIn").field("account", account).done();
  auto r = co_await request_response<SettlementLegacyResp>(c, std::move(topic), account, std::move(debug),
                                                   timeout_ms);
  if (!r) co_return r.error();
  co_return std::move(r.value().settlements);
}

asio::awaitable<ApiResult<ProfitLossSummaryTotal>> profitloss_sum_request(
    ApiClient &c, std::string topic, ProfitLossSumIn in, std::uint32_t timeout_ms) {
  std::string debug = debug_record("ProfitLossSumIn")
                          .field("account", in.account)
                          .field("begin_date", in.begin_date)
                          .field("end_date", in.end_date)
                          .done();
  co_return co_await request_response<ProfitLossSummaryTotal>(c, std::move(topic), in, std::move(debug),
                                                      timeout_ms);
}

asio::awaitable<ApiResult<std::vector<ProfitLoss>>> profit_loss_request(
    ApiClient &c, Account account, std::string begin_date, std::string end_date, Unit unit,
    std::uint32_t timeout_ms) {
  std::string topic(c.simulation() ? kPaperProfitLossTopic : kProfitLossTopic);
  ProfitLossIn in{std::move(account), std::move(begin_date), std::move(end_date), unit};
  std::string debug = debug_record("ProfitLossIn")
                          .field("account", in.account)
                          .field("begin_date", in.begin_date)
                          .field("end_date", in.end_date)
                          .field("unit", in.unit)
                          .done();
  auto r = co_await request_response<ProfitLossResp>(c, std::move(topic), in, std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  std::vector<ProfitLoss> list = std::move(r.value().profitloss);
  // Stored only after a successful reply, so a failed query does not touch the cache. The key
  // holds neither dates nor unit: a listing for another date range goes under the same key, and
  // profit_loss_detail_request searches whatever is found there. list is passed without a move
  // because it is still returned below.
  c.portfolio_caches().profit_loss.store(portfolio_cache_key(in.account), list);
  co_return list;
}

asio::awaitable<ApiResult<std::vector<Position>>> position_unit_request(ApiClient &c,
                                                                        Account account, Unit unit,
                                                                        std::uint32_t timeout_ms) {
  std::string topic(c.simulation() ? kPaperPositionUnitTopic : kPositionUnitTopic);
  PositionsIn in{std::move(account), unit};
  std::string debug =
      debug_record("PositionsIn").field("account", in.account).field("unit", in.unit).done();
  auto r = co_await request_response<PositionsResp>(c, std::move(topic), in, std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  PositionList &got = r.value().positions;
  // Dropped rows do not fail the query: with 5 rows of which 1 was dropped, the caller gets 4 and
  // the log gets the count and the first reason. A dropped row is not cached either, so
  // position_detail_request cannot find its id.
  if (got.dropped > 0) {
    VN_LOG_WARN(kPositionsTarget, "list_positions: dropped {} position element(s) that failed to decode: {}",
                got.dropped, got.first_drop_error);
  }
  // Must come before the move below, which would leave nothing to cache.
  c.portfolio_caches().positions.store(portfolio_cache_key(in.account), got.items);
  co_return std::move(got.items);
}

asio::awaitable<ApiResult<std::vector<PositionDetail>>> position_detail_request(
    ApiClient &c, Account account, std::int32_t detail_id, std::uint32_t timeout_ms) {
  // Tested before the cache, so simulation succeeds with an empty list even when no positions were
  // listed.
  if (c.simulation()) {
    VN_LOG_WARN(kPositionDetailTarget, "list_position_detail: no paper trading endpoint, returning empty");
    co_return std::vector<PositionDetail>{};
  }
  auto cached = cached_positions(c, account);
  if (!cached) co_return cache_failure("list_position_detail", std::string(kNoCachedPositions));
  // Code, action and ttype are placeholders until the matching row fills them. Without a match the
  // request is not sent, so the Buy given here does not go out by itself.
  PositionDetailIn in{std::move(account), {}, Action::Buy, std::nullopt};
  bool found = false;
  for (const Position &p : *cached) {
    // The first row with the id wins. Stock and futures rows are both read through id, code and
    // direction, so one generic lambda serves them; the if constexpr leaves out the cond
    // assignment for futures rows, whose ttype stays nullopt.
    found = std::visit(
        [&](const auto &pos) {
          if (pos.id != detail_id) return false;
          in.code = pos.code;
          in.action = pos.direction;
          if constexpr (std::is_same_v<std::decay_t<decltype(pos)>, StockPosition>) in.ttype = pos.cond;
          return true;
        },
        p);
    if (found) break;
  }
  if (!found) {
    co_return cache_failure("list_position_detail",
                            fmt::format(fmt::runtime(kPositionIdNotCached), detail_id));
  }
  std::string debug = debug_record("PositionDetailIn")
                          .field("account", in.account)
                          .field("code", in.code)
                          .field("action", in.action)
                          .field("ttype", in.ttype)
                          .done();
  auto r = co_await request_response<PositionDetailResp>(c, std::string(kPositionDetailTopic), in,
                                                 std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  co_return std::move(r.value().position_detail);
}

asio::awaitable<ApiResult<std::vector<ProfitDetail>>> profit_loss_detail_request(
    ApiClient &c, Account account, std::int32_t detail_id, Unit unit, std::uint32_t timeout_ms) {
  if (c.simulation()) {
    VN_LOG_WARN(kProfitLossDetailTarget, "list_profit_loss_detail: simulation mode returns empty");
    co_return std::vector<ProfitDetail>{};
  }
  const std::string key = portfolio_cache_key(account);
  auto cached = c.portfolio_caches().profit_loss.find(key);
  // Points into the list held by cached, so cached must stay alive and unchanged while hit is used
  // to build the request.
  const ProfitLoss *hit = nullptr;
  if (cached) {
    for (const ProfitLoss &p : *cached) {
      if (std::visit([&](const auto &x) { return x.id == detail_id; }, p)) {
        hit = &p;
        break;
      }
    }
  }
  // A missing listing and a missing id both end here with hit still null, so they share one
  // message, for example "detail_id 3 not found in cache for B1:42; call list_profit_loss first".
  if (!hit) {
    co_return cache_failure("list_profit_loss_detail",
                            fmt::format(fmt::runtime(kProfitLossIdNotCached), detail_id, key));
  }
  const std::string topic(kProfitLossDetailTopic);
  ApiResult<ProfitDetailResp> r;
  if (const auto *s = std::get_if<StockProfitLoss>(hit)) {
    // Initialised by position, so the values must follow the field order: account, stock, ttype,
    // tdate, seqno, price, dseq, unit. Apart from account and unit, which the caller gives, they
    // come from the cached row.
    StockProfitLossDetailIn in{std::move(account), s->code, s->cond, s->date,
                               s->seqno,           s->price, s->dseq, unit};
    // ttype travels as a text.
    std::string debug = debug_record("StockProfitLossDetailIn")
                            .field("account", in.account)
                            .field("stock", in.stock)
                            .field("ttype", codec::wire_text(in.ttype))
                            .field("tdate", in.tdate)
                            .field("seqno", in.seqno)
                            .field("price", in.price)
                            .field("dseq", in.dseq)
                            .field("unit", in.unit)
                            .done();
    r = co_await request_response<ProfitDetailResp>(c, topic, in, std::move(debug), timeout_ms);
  } else {
    const auto &f = std::get<FutureProfitLoss>(*hit);
    // A futures row supplies only code, date and direction; the caller's unit is not sent for it.
    FutureProfitLossDetailIn in{std::move(account), f.code, f.date, f.direction};
    // direction travels as a text.
    std::string debug = debug_record("FutureProfitLossDetailIn")
                            .field("account", in.account)
                            .field("stock", in.stock)
                            .field("tdate", in.tdate)
                            .field("direction", codec::wire_text(in.direction))
                            .done();
    r = co_await request_response<ProfitDetailResp>(c, topic, in, std::move(debug), timeout_ms);
  }
  if (!r) co_return r.error();
  co_return std::move(r.value().profitdetail);
}

// ---- the balance record ---------------------------------------------------

namespace {

constexpr std::string_view kBalanceRecord = "struct AccountBalanceResp";
// The order is tied to the reader below: index 0 is read as a number into acc_balance, 1 and 2 as
// texts into date and errmsg. A name added here would be required in each map and would fall into
// the errmsg branch unless that choice is extended too.
constexpr std::string_view kBalanceNames[] = {"acc_balance", "date", "errmsg"};

// The balance: any integer or float, as float64; anything else is named
// as it came (a text as string "...").
bool read_balance(codec::Reader &r, double &out) {
  using namespace codec;
  Head h;
  if (!r.head(h)) return false;
  switch (h.fam) {
    case Family::UInt: out = static_cast<double>(h.u); return true;
    case Family::SInt: out = static_cast<double>(h.i); return true;
    case Family::F32:
    case Family::F64: out = h.f; return true;
    default: return r.invalid_type(h, "f64");
  }
}

// A text, or bytes that are UTF-8; a str that is not UTF-8 counts as bytes.
bool read_balance_text(codec::Reader &r, std::string &out) {
  using namespace codec;
  Head h;
  if (!r.head(h)) return false;
  if (h.fam != Family::Str && h.fam != Family::Bin) return r.invalid_type(h, "a string");
  if (!utf8_check(h.data, h.len)) return r.invalid_value("byte array", "a string");
  out.assign(h.bytes());
  return true;
}

}  // namespace

// Map form only, and by name only: an integer key is no position here, so
// its entry is passed over like an unknown name. The whole map is read
// before any value is converted, so a map cut short fails as such.
bool AccountBalanceCodec::read(codec::Reader &r, AccountBalance &out) {
  using namespace codec;
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  const Family f = family_of(m);
  if (f == Family::Array) return r.invalid_type("sequence", kBalanceRecord);
  if (f == Family::Bin) return r.invalid_type("byte array", kBalanceRecord);
  if (f != Family::Map) {
    Head h;
    if (!r.head(h)) return false;
    return r.invalid_type(h, kBalanceRecord);
  }
  // The trial skip runs on a copy, so r stays at the start of the map for the real pass. On
  // failure the copy is assigned back, handing the caller the reader state the skip ended with.
  Reader whole = r;
  if (!whole.skip()) {
    r = whole;
    return false;
  }
  Head map;
  if (!r.head(map) || !r.enter()) return false;
  bool seen[std::size(kBalanceNames)] = {};
  for (std::uint32_t k = 0; k < map.len; ++k) {
    std::size_t idx = std::size(kBalanceNames);
    std::uint8_t km = 0;
    if (!r.peek(km)) return false;
    const Family kf = family_of(km);
    if (kf == Family::Str || kf == Family::Bin) {
      Head key;
      if (!r.head(key)) return false;
      if (utf8_check(key.data, key.len)) idx = match_name(key.bytes(), kBalanceNames);
    } else if (!r.skip()) {
      return false;
    }
    if (idx >= std::size(kBalanceNames)) {
      // The value has to be consumed even though it is unused, or the next round would take it for
      // a key.
      if (!r.skip()) return false;
      continue;
    }
    // Checked before the value is read, so a second date fails even if its value is malformed.
    // Unknown names may repeat.
    if (seen[idx]) return r.duplicate_field(kBalanceNames[idx]);
    seen[idx] = true;
    const bool read = idx == 0   ? read_balance(r, out.acc_balance)
                      : idx == 1 ? read_balance_text(r, out.date)
                                 : read_balance_text(r, out.errmsg);
    if (!read) return false;
  }
  r.leave();
  // All three fields are required, and the first one missing in table order is reported. A map
  // {"acc_balance": 5, 1: "x"} gets through the loop, with key 1 skipped, and then fails on date,
  // not errmsg.
  for (std::size_t i = 0; i < std::size(kBalanceNames); ++i) {
    if (!seen[i]) return r.missing_field(kBalanceNames[i]);
  }
  return true;
}

// ---- the positions list -------------------------------------------------

namespace {

// Whether a buffered position row holds a field only a stock position has
// (yd_quantity and the fields after it): in a map under its name or under
// its index (a key form that selects a field), in an array by its length.
bool has_stock_only_field(const codec::Tree &tree) {
  using namespace codec;
  constexpr const auto &stock = record_desc<StockPosition>;
  // The field count of FuturePosition marks where the stock-only fields start. This holds as long
  // as StockPosition lists the shared fields first.
  constexpr std::size_t kShared = std::remove_cvref_t<decltype(record_desc<FuturePosition>)>::size;
  constexpr std::size_t kStock = std::remove_cvref_t<decltype(stock)>::size;
  const Node &n = tree.at(0);
  // Longer than a futures row but no longer than a stock row. If there were 10 shared and 16 stock
  // fields, 11 to 16 elements would count, while 10 or 17 would not.
  if (n.kind == NodeKind::Array) return n.count > kShared && n.count <= kStock;
  if (n.kind != NodeKind::Map) return false;
  // Keys and values alternate as siblings: next of a key is its value, and next of that value is
  // the following key, past anything nested in it.
  std::uint32_t j = tree.first_child(0);
  for (std::uint32_t e = 0; e < n.count; ++e) {
    const std::uint32_t val = tree.next(j);
    const int idx = tree_field_key(tree.at(j), stock.names);
    if (idx >= static_cast<int>(kShared) && idx < static_cast<int>(kStock)) return true;
    j = tree.next(val);
  }
  return false;
}

}  // namespace

// Each array element is built into a tree, tried as a stock position, then checked for stock-only
// fields, and last tried as a futures position. A malformed row with a stock-only field is counted
// and passed over, while a row that fits neither form fails the whole list.
bool PositionListCodec::read(codec::Reader &r, PositionList &out) {
  using namespace codec;
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  out = PositionList{};
  const Family f = family_of(m);
  if (f == Family::Bin) {
    // A bin stands for an array of its bytes; none of them is a position.
    Head h;
    if (!r.head(h)) return false;
    if (h.len == 0) return true;
    return r.syntax("data did not match any variant of untagged enum Position");
  }
  if (f != Family::Array) return ListOf<>::read(r, out.items);  // its own "a sequence" failure
  Head h;
  if (!r.head(h) || !r.enter()) return false;
  // One tree per thread is reused across rows and calls, and each way out of a round trims it.
  thread_local Tree tree;
  for (std::uint32_t k = 0; k < h.len; ++k) {
    // Remembers where the row starts, as building the tree moves r past it; the raw bytes are
    // needed again if the row is dropped.
    const std::uint8_t *begin = r.pos();
    const bool built = tree.build(r);
    if (!built) {
      tree.trim();
      return false;
    }
    const std::span<const std::uint8_t> element(begin, r.pos());
    StockPosition stock{};
    if (RecordCodec::read_tree(tree, 0, stock)) {
      out.items.emplace_back(std::move(stock));
      tree.trim();
      continue;
    }
    // A stock-only field marks a stock position, whatever else is wrong
    // with it: it never becomes a futures position.
    if (has_stock_only_field(tree)) {
      tree.trim();
      DecodeError err;
      StockPosition ignored{};
      // Decodes the row a second time, from its bytes, only to obtain an error text; the value and
      // the result are discarded.
      decode<StockPosition>(element, ignored, err);
      // The post-increment makes this true for the first dropped row only: after three drops,
      // dropped is 3 and the text is still the first one's.
      if (out.dropped++ == 0) {
        out.first_drop_error =
            err.text.empty() ? "data did not match any variant of untagged enum Position" : err.text;
      }
      continue;
    }
    FuturePosition fut{};
    const bool fits = RecordCodec::read_tree(tree, 0, fut);
    tree.trim();
    if (!fits) return r.syntax("data did not match any variant of untagged enum Position");
    out.items.emplace_back(std::move(fut));
  }
  r.leave();
  return true;
}

}  // namespace velvona
