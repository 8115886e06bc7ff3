// The order operations over the session's request exchange, and the trade
// caches they keep.
#include "velvona/core/orders.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "velvona/core/requestResponse.h"
#include "velvona/quoted.h"
#include "velvona/types/debugText.h"
#include "velvona/types/floatText.h"

namespace velvona {

namespace {

using codec::AccountType;

// Reasons of the refusals made before anything is sent (ClientError::Response
// and ClientError::InvalidArgument).
constexpr std::string_view kNoStockAccount = "No stock account found";
constexpr std::string_view kNoFuturesAccount = "No futures account found";
// This and the other texts with {} are format strings, filled through fmt::runtime because they
// are picked or passed at run time. Each takes exactly one argument: id "a1" gives "Trade a1 not
// found in cache".
constexpr std::string_view kTradeNotCached = "Trade {} not found in cache";
constexpr std::string_view kNoAccountToSign = "Trade has no account \u2014 cannot re-sign CA";
constexpr std::string_view kNothingToUpdate = "Must specify either price or qty to update";
constexpr std::string_view kStatusNoAccount = "Trade has no account";
constexpr std::string_view kEmptySeqno = "Trade has empty seqno \u2014 cannot query single trade";
constexpr std::string_view kComboInSimulation =
    "Combo orders are not available in paper/simulation mode";
constexpr std::string_view kComboNotCached = "Combo trade {} not found in cache";
constexpr std::string_view kComboNoAccountToSign =
    "Combo trade has no account \u2014 cannot re-sign CA";
constexpr std::string_view kQuantityBelowOne = "must be at least 1, got {}";
constexpr std::string_view kPriceNotFinite = "must be a finite number, got {}";

// Written in place of `ca` in the debug texts below, whether or not a signature is present, so a
// log line does not even tell if one was set.
constexpr std::string_view kHidden = "<hidden>";

// `api` is the name of the refused operation, such as "place_order". Callers return the result
// directly, so a refusal reaches the user in the same error type as a failed request.
ClientError refusal(std::string_view api, std::string reason) {
  return ClientError(ClientError::Response{std::string(api), std::move(reason)});
}

// Empty means the quantity may be sent. Zero and negative values are refused: 0 gives "must be at
// least 1, got 0". There is no upper limit here.
std::optional<ClientError> check_quantity(std::int32_t q) {
  if (q >= 1) return std::nullopt;
  return ClientError(
      ClientError::InvalidArgument{"quantity", fmt::format(fmt::runtime(kQuantityBelowOne), q)});
}
// The price as the system writes floats ("NaN", "inf", "-inf"), the same
// text the reservation methods refuse a price with.
std::optional<ClientError> check_price(double p) {
  // Rejects NaN and the two infinities and nothing else; zero and negative prices pass.
  if (std::isfinite(p)) return std::nullopt;
  return ClientError(ClientError::InvalidArgument{
      "price", fmt::format(fmt::runtime(kPriceNotFinite), float_text_short(p))});
}

// ---- debug texts: secrets never reach the log --------------------------

// An account (a record's own) or an optional one (an order's).
template <class A>
std::string account_text(const A &a) {
  return debug_text_of(a);
}
std::string debug_of(const BaseContract &c) { return debug_text_of(c); }
std::string price_text(double v) { return codec::float_text_point(v); }
template <class V>
std::string opt_text(const std::optional<V> &v) {
  return debug_text_of(v);
}
// The debug texts of orders list their fields by hand. A field added to the order type does not
// show up here by itself, and one that holds a secret has to be written as kHidden, like `ca`.
std::string debug_of(const StockOrder &o) {
  return fmt::format(
      "StockOrder {{ action: {}, price: {}, quantity: {}, price_type: {}, order_type: {}, "
      "order_lot: {}, order_cond: {}, daytrade_short: {}, custom_field: {}, account: {}, ca: {} }}",
      codec::wire_text(o.action), price_text(o.price), o.quantity, codec::wire_text(o.price_type),
      codec::wire_text(o.order_type), opt_text(o.order_lot), opt_text(o.order_cond),
      opt_text(o.daytrade_short), opt_text(o.custom_field), account_text(o.account), kHidden);
}
std::string debug_of(const FuturesOrder &o) {
  return fmt::format(
      "FuturesOrder {{ action: {}, price: {}, quantity: {}, price_type: {}, order_type: {}, "
      "octype: {}, custom_field: {}, account: {}, ca: {} }}",
      codec::wire_text(o.action), price_text(o.price), o.quantity, codec::wire_text(o.price_type),
      codec::wire_text(o.order_type), opt_text(o.octype), opt_text(o.custom_field),
      account_text(o.account), kHidden);
}
std::string debug_of(const OrderResult &o) {
  return fmt::format(
      "OrderResult {{ id: {}, seqno: {}, ordno: {}, action: {}, price: {}, quantity: {}, "
      "order_type: {}, price_type: {}, custom_field: {}, account: {}, ca: {} }}",
      velvona::quoted(o.id), velvona::quoted(o.seqno), velvona::quoted(o.ordno),
      codec::wire_text(o.action), price_text(o.price), o.quantity, opt_text(o.order_type),
      opt_text(o.price_type), opt_text(o.custom_field), account_text(o.account), kHidden);
}
std::string debug_of(const ComboContract &c) {
  std::string legs;
  for (const ComboBase &b : c.legs) {
    // The separator goes before a leg, not after it, so one leg has no comma and two legs have one
    // between them. An empty combo prints as "legs: []".
    if (!legs.empty()) legs += ", ";
    legs += fmt::format(
        "ComboBase {{ action: {}, security_type: {}, exchange: {}, code: {}, symbol: {}, "
        "category: {}, delivery_month: {}, strike_price: {}, option_right: {} }}",
        codec::wire_text(b.action), codec::wire_text(b.security_type),
        codec::wire_text(b.exchange), velvona::quoted(b.code), opt_text(b.symbol),
        opt_text(b.category), opt_text(b.delivery_month), opt_text(b.strike_price),
        opt_text(b.option_right));
  }
  return fmt::format("ComboContract {{ legs: [{}] }}", legs);
}

// The signature for an order of `account`: empty in simulation mode.
ApiResult<std::string> sign_for(ApiClient &c, const Account &account) {
  // Signing may fail, for example for an account the store cannot sign for; the store's error is
  // turned into a ClientError so that callers can return it unchanged, before they send anything.
  auto store = c.ca_store();
  auto signed_text = store->sign_with_time(c.simulation(), account.person_id);
  if (!signed_text) return ca_to_client_error(signed_text.error());
  return std::move(signed_text).value();
}

// The account an order goes through: its own, else the session's first of
// `type`.
ApiResult<Account> order_account(ApiClient &c, const std::optional<Account> &own,
                                 AccountType type, std::string_view api) {
  // An account set on the order is taken as it is. `type` matters just for the fallback and for
  // the wording of its refusal.
  if (own) return *own;
  auto found = first_account_of(c.accounts(), type);
  if (!found) {
    return refusal(api, std::string(type == AccountType::Stock ? kNoStockAccount : kNoFuturesAccount));
  }
  return *found;
}

// The common path of stock and futures orders: check the values, choose the account, sign, send,
// then cache the reply. Every step that can refuse comes before the request, so a refused order
// leaves nothing sent and nothing cached. The client is held by reference across the wait and must
// outlive it.
template <class O>
asio::awaitable<ApiResult<Trade>> place_order(ApiClient &c, BaseContract contract, O order,
                                              AccountType type, std::uint32_t timeout_ms) {
  if (auto bad = check_quantity(order.quantity)) co_return std::move(*bad);
  if (auto bad = check_price(order.price)) co_return std::move(*bad);
  auto account = order_account(c, order.account, type, "place_order");
  if (!account) co_return account.error();
  auto ca = sign_for(c, account.value());
  if (!ca) co_return ca.error();
  // Copied, not moved: account and signature are needed again for the trade once the reply is in.
  order.account = account.value();
  order.ca = ca.value();
  std::string topic(c.simulation() ? kPaperPlaceOrderTopic : kPlaceOrderTopic);
  PlaceOrderIn<O> in{std::move(contract), std::move(order)};
  // The debug text is built from `in` within the same call, which is fine because `in` is passed
  // by name and not moved from. The order_request_debug overload is chosen by O.
  auto r = co_await request_response<Trade>(c, std::move(topic), in, order_request_debug(in), timeout_ms);
  if (!r) co_return r.error();
  Trade trade = std::move(r).value();
  // The reply's own account and signature are overwritten with those the order was sent with.
  // Without an account in the cached trade, resign would refuse a later cancel or update.
  trade.order.account = std::move(account).value();
  trade.order.ca = std::move(ca).value();
  // Stored under the id in the reply, since that is the id later calls look up. The caller gets a
  // copy of what the cache holds at this moment, not a live view.
  c.order_caches().trades.store(trade.order.id, trade);
  co_return trade;
}

// A cached trade and the order to send for it, signed afresh.
template <class T>
struct Resigned {
  // The trade as found, its order still with the old signature; a cancel returns this one.
  T cached;
  // A copy of that order with the new signature, meant for the request.
  OrderResult order;
};
// Works on either cache, with the texts of its refusals passed in. The cache is read but not
// written: the new signature exists just in the returned order. Two refusals are possible before
// signing, for an unknown id and for a trade without an account.
template <class T>
ApiResult<Resigned<T>> resign(ApiClient &c, const TradeCache<T> &cache, const std::string &id,
                              std::string_view api, std::string_view not_cached,
                              std::string_view no_account) {
  auto cached = cache.find(id);
  if (!cached) return refusal(api, fmt::format(fmt::runtime(not_cached), id));
  // A copy, so that replacing the signature does not touch the trade that is handed back beside
  // it.
  OrderResult order = cached->order;
  if (!order.account) return refusal(api, std::string(no_account));
  auto ca = sign_for(c, *order.account);
  if (!ca) return ca.error();
  order.ca = std::move(ca).value();
  return Resigned<T>{std::move(*cached), std::move(order)};
}

asio::awaitable<ApiResult<std::vector<Trade>>> query_trade_status(ApiClient &c, Account account,
                                                                  std::optional<std::string> seqno,
                                                                  std::uint32_t timeout_ms) {
  // Shared by the query for a whole account, which passes no seqno, and the query for one trade,
  // which passes the seqno of the cached trade. Merging the reply into the cache is left to the
  // callers.
  std::string topic(c.simulation() ? kPaperUpdateStatusTopic : kUpdateStatusTopic);
  UpdateStatusIn in{std::move(account), std::move(seqno)};
  std::string debug = fmt::format("UpdateStatusIn {{ account: {}, seqno: {} }}",
                                  account_text(in.account), opt_text(in.seqno));
  co_return co_await request_response<std::vector<Trade>>(c, std::move(topic), in, std::move(debug),
                                                  timeout_ms);
}

// Completes a status reply's trade, which the broker may send without
// account or signature, from the cached one under the same id. A trade
// this client never cached is kept as received: without an account it
// cannot be signed again, so cancelling or changing it is refused before
// anything is sent.
template <class T> void complete_from(T &received, const T *cached) {
  // Null means no trade is cached under this id, so there is nothing to fill in from.
  if (!cached) return;
  // Just gaps are filled: an account that came with the reply wins over the cached one.
  if (!received.order.account && cached->order.account) {
    received.order.account = cached->order.account;
  }
  // The same rule for the signature, where an empty string counts as a gap. If the cached one is
  // empty too, as after an order in simulation mode, it simply stays empty.
  if (received.order.ca.empty()) received.order.ca = cached->order.ca;
}

}  // namespace

std::shared_ptr<OrderCaches> make_order_caches() { return std::make_shared<OrderCaches>(); }

// List order decides. With accounts Stock A, Future B, Future C, asking for Future gives B. The
// result is a copy, and it is empty if no account has that type.
std::optional<Account> first_account_of(const std::vector<Account> &accounts, AccountType type) {
  for (const Account &a : accounts) {
    if (a.account_type == type) return a;
  }
  return std::nullopt;
}

// One overload per order type, so that place_order can call the same name for either and get the
// text with the right fields.
std::string order_request_debug(const PlaceOrderIn<StockOrder> &in) {
  return fmt::format("PlaceOrderIn {{ contract: {}, order: {} }}", debug_of(in.contract),
                     debug_of(in.order));
}
std::string order_request_debug(const PlaceOrderIn<FuturesOrder> &in) {
  return fmt::format("PlaceOrderIn {{ contract: {}, order: {} }}", debug_of(in.contract),
                     debug_of(in.order));
}

// The type given here is used when the order names no account: the session's first stock account
// is taken then.
asio::awaitable<ApiResult<Trade>> place_stock_order_request(ApiClient &c, BaseContract contract,
                                                            StockOrder order,
                                                            std::uint32_t timeout_ms) {
  co_return co_await place_order(c, std::move(contract), std::move(order), AccountType::Stock,
                                 timeout_ms);
}

asio::awaitable<ApiResult<Trade>> place_futures_order_request(ApiClient &c, BaseContract contract,
                                                              FuturesOrder order,
                                                              std::uint32_t timeout_ms) {
  co_return co_await place_order(c, std::move(contract), std::move(order), AccountType::Future,
                                 timeout_ms);
}

// Cancels a trade by its cached id. The returned trade is the cached one as it was before the
// cancel, and the cache is not changed here; a new state comes in with a later status update.
asio::awaitable<ApiResult<Trade>> cancel_order_request(ApiClient &c, std::string id,
                                                       std::uint32_t timeout_ms) {
  auto work = resign(c, c.order_caches().trades, id, "cancel_order", kTradeNotCached,
                     kNoAccountToSign);
  if (!work) co_return work.error();
  std::string topic(c.simulation() ? kPaperCancelOrderTopic : kCancelOrderTopic);
  // The contract is copied because the cached trade is returned at the end; the signed order is
  // not needed again and can be moved.
  CancelOrderIn in{work.value().cached.contract, std::move(work.value().order)};
  std::string debug = fmt::format("CancelOrderIn {{ contract: {}, order: {} }}",
                                  debug_of(in.contract), debug_of(in.order));
  // Just success or failure counts; the content of the reply is not used.
  auto r = co_await request_response<Ignored>(c, std::move(topic), in, std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  co_return std::move(work.value().cached);
}

// Price and quantity go out as two requests, price first. If the quantity request fails after the
// price was accepted, the caller gets the error while the cached trade already has the new price.
asio::awaitable<ApiResult<Trade>> update_order_request(ApiClient &c, std::string id,
                                                       std::optional<double> price,
                                                       std::optional<std::int32_t> quantity,
                                                       std::uint32_t timeout_ms) {
  if (!price && !quantity) co_return refusal("update_order", std::string(kNothingToUpdate));
  // Both values are checked before the first request. Otherwise a bad quantity would be noticed
  // after the price had already been changed.
  if (price) {
    if (auto bad = check_price(*price)) co_return std::move(*bad);
  }
  if (quantity) {
    if (auto bad = check_quantity(*quantity)) co_return std::move(*bad);
  }
  TradeCache<Trade> &cache = c.order_caches().trades;
  auto work = resign(c, cache, id, "update_order", kTradeNotCached, kNoAccountToSign);
  if (!work) co_return work.error();
  Trade trade = std::move(work.value().cached);
  OrderResult order = std::move(work.value().order);
  // Kept apart because `trade` is replaced by each accepted change below.
  const std::string key = trade.order.id;
  // Each accepted change goes into the entry as it stands now, so that a
  // status merged meanwhile is kept, not replaced by our older copy.
  auto apply = [&](auto set) {
    // `current` is null when the entry is gone; the change is then made on our own copy. The
    // assignment brings back the updated entry, so `trade` also picks up what others merged into
    // it.
    trade = cache.update(key, [&](const Trade *current) {
      Trade next = current ? *current : trade;
      set(next.order);
      return next;
    });
  };
  if (price) {
    // The order goes out with its old price, and the new one travels beside it in its own field.
    UpdatePriceIn in{trade.contract, order, *price};
    std::string debug = fmt::format("UpdatePriceIn {{ contract: {}, order: {}, price: {} }}",
                                    debug_of(in.contract), debug_of(in.order), price_text(in.price));
    std::string topic(c.simulation() ? kPaperUpdatePriceTopic : kUpdatePriceTopic);
    auto r = co_await request_response<Ignored>(c, std::move(topic), in, std::move(debug), timeout_ms);
    if (!r) co_return r.error();
    // Our local order has to follow, since the quantity request below sends it too. Changing 100
    // to 101.5 together with a quantity means that the second request carries an order priced
    // 101.5.
    order.price = *price;
    apply([&](OrderResult &o) { o.price = *price; });
  }
  if (quantity) {
    // Uses the signature made at the start; the order is signed once for both requests.
    UpdateQtyIn in{trade.contract, order, *quantity};
    std::string debug = fmt::format("UpdateQtyIn {{ contract: {}, order: {}, quantity: {} }}",
                                    debug_of(in.contract), debug_of(in.order), in.quantity);
    std::string topic(c.simulation() ? kPaperUpdateQtyTopic : kUpdateQtyTopic);
    auto r = co_await request_response<Ignored>(c, std::move(topic), in, std::move(debug), timeout_ms);
    if (!r) co_return r.error();
    apply([&](OrderResult &o) { o.quantity = *quantity; });
  }
  co_return trade;
}

// Writes a status reply into the cache and returns the same trades, completed. A received trade
// replaces the cached one entirely, apart from a missing account or signature.
std::vector<Trade> merge_status_trades(ApiClient &c, std::vector<Trade> trades) {
  TradeCache<Trade> &cache = c.order_caches().trades;
  for (Trade &t : trades) {
    // The callback changes `t` in place as well as returning it, so the cache and the returned
    // list end up alike. If an id occurs twice in the reply, the second is completed from the
    // first and is the one that stays cached.
    cache.update(t.order.id, [&](const Trade *cached) {
      complete_from(t, cached);
      return t;
    });
  }
  return trades;
}

std::vector<Trade> snapshot_trades(ApiClient &c) { return c.order_caches().trades.snapshot(); }

// Asks for the account without a seqno. Trades in the reply that were not cached before are added
// to the cache by the merge.
asio::awaitable<ApiResult<std::vector<Trade>>> update_status_request(ApiClient &c, Account account,
                                                                     std::uint32_t timeout_ms) {
  auto r = co_await query_trade_status(c, account, std::nullopt, timeout_ms);
  if (!r) co_return r.error();
  co_return merge_status_trades(c, std::move(r).value());
}

asio::awaitable<ApiResult<std::vector<Trade>>> update_trade_status_request(
    ApiClient &c, std::string id, std::uint32_t timeout_ms) {
  // The request needs an account and a seqno, and both come from the cached trade, so each gap has
  // its own refusal before anything is sent.
  auto cached = c.order_caches().trades.find(id);
  if (!cached) co_return refusal("update_status", fmt::format(fmt::runtime(kTradeNotCached), id));
  if (!cached->order.account) co_return refusal("update_status", std::string(kStatusNoAccount));
  if (cached->order.seqno.empty()) co_return refusal("update_status", std::string(kEmptySeqno));
  const Account account = *cached->order.account;
  auto r = co_await query_trade_status(c, account, std::move(cached->order.seqno), timeout_ms);
  if (!r) co_return r.error();
  // The reply is a list and is merged by the ids it contains, not by `id`.
  co_return merge_status_trades(c, std::move(r).value());
}

asio::awaitable<ApiResult<ComboTrade>> place_comboorder_request(ApiClient &c,
                                                                ComboContract contract,
                                                                FuturesOrder order,
                                                                std::uint32_t timeout_ms) {
  // Checked first in the combo operations that send requests, which is why their topics have no
  // paper variant to choose from.
  if (c.simulation()) co_return refusal("place_comboorder", std::string(kComboInSimulation));
  if (auto bad = check_quantity(order.quantity)) co_return std::move(*bad);
  if (auto bad = check_price(order.price)) co_return std::move(*bad);
  // A combo order without an account falls back to the session's first futures account.
  auto account = order_account(c, order.account, AccountType::Future, "place_comboorder");
  if (!account) co_return account.error();
  auto ca = sign_for(c, account.value());
  if (!ca) co_return ca.error();
  order.account = account.value();
  order.ca = ca.value();
  PlaceComboOrderIn in{std::move(contract), std::move(order)};
  std::string debug = fmt::format("PlaceComboOrderIn {{ combocontract: {}, order: {} }}",
                                  debug_of(in.combocontract), debug_of(in.order));
  auto r = co_await request_response<ComboTrade>(c, std::string(kPlaceComboOrderTopic), in,
                                         std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  ComboTrade trade = std::move(r).value();
  // As in place_order: the account and signature that were sent are kept, so that the trade can be
  // signed again for a cancel.
  trade.order.account = std::move(account).value();
  trade.order.ca = std::move(ca).value();
  // Combo trades have their own cache, the one cancel_comboorder_request searches. Storing here
  // does not make the id known to cancel_order_request.
  c.order_caches().combo_trades.store(trade.order.id, trade);
  co_return trade;
}

asio::awaitable<ApiResult<ComboTrade>> cancel_comboorder_request(ApiClient &c, std::string id,
                                                                 std::uint32_t timeout_ms) {
  if (c.simulation()) co_return refusal("cancel_comboorder", std::string(kComboInSimulation));
  auto work = resign(c, c.order_caches().combo_trades, id, "cancel_comboorder", kComboNotCached,
                     kComboNoAccountToSign);
  if (!work) co_return work.error();
  CancelComboOrderIn in{work.value().cached.contract, std::move(work.value().order)};
  std::string debug = fmt::format("CancelComboOrderIn {{ contract: {}, order: {} }}",
                                  debug_of(in.contract), debug_of(in.order));
  auto r = co_await request_response<Ignored>(c, std::string(kCancelComboOrderTopic), in,
                                      std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  // The trade as cached before the cancel, as in cancel_order_request.
  co_return std::move(work.value().cached);
}

asio::awaitable<ApiResult<std::vector<ComboTrade>>> update_combostatus_request(
    ApiClient &c, Account account, std::uint32_t timeout_ms) {
  if (c.simulation()) co_return refusal("update_combostatus", std::string(kComboInSimulation));
  UpdateStatusIn in{account, std::nullopt};
  // The request shares its type with the plain status query, so the text uses a name of its own to
  // tell the two apart in the log. The seqno is written out as None because it is not set here.
  std::string debug = fmt::format("UpdateComboStatusIn {{ account: {}, seqno: None }}",
                                  account_text(in.account));
  auto r = co_await request_response<std::vector<ComboTrade>>(c, std::string(kUpdateComboStatusTopic), in,
                                                      std::move(debug), timeout_ms);
  if (!r) co_return r.error();
  std::vector<ComboTrade> trades = std::move(r).value();
  TradeCache<ComboTrade> &cache = c.order_caches().combo_trades;
  for (ComboTrade &t : trades) {
    // The same merge as in merge_status_trades, on the combo cache: `t` is completed in place and
    // then stored.
    cache.update(t.order.id, [&](const ComboTrade *cached) {
      complete_from(t, cached);
      return t;
    });
  }
  co_return trades;
}

std::vector<ComboTrade> snapshot_combo_trades(ApiClient &c) {
  return c.order_caches().combo_trades.snapshot();
}

// ---- the deals of a combo status ----------------------------------------

bool DealsCodec::read(codec::Reader &r, std::map<std::string, std::vector<Deal>> &out) {
  using namespace codec;
  // Looks at the next byte without consuming it, so that the type is known before a head is read.
  std::uint8_t m = 0;
  if (!r.peek(m)) return false;
  if (family_of(m) != Family::Map) {
    Head h;
    // The head is read here just so that the error can name what was found instead of a map.
    if (!r.head(h)) return false;
    return r.invalid_type(h, "a map");
  }
  Head h;
  if (!r.head(h) || !r.enter()) return false;
  // The target may hold deals from an earlier read; they must not mix with this map's.
  out.clear();
  // The head's length counts pairs, so each turn reads one key and one list. An empty map skips
  // the loop and leaves `out` empty.
  for (std::uint32_t k = 0; k < h.len; ++k) {
    std::string key;
    if (!TextCodec::read(r, key)) return false;
    std::vector<Deal> list;
    if (!ListOf<>::read(r, list)) return false;
    // A repeated key keeps its last list: "A" with one deal, then "A" with two, ends as "A" with
    // two. A plain insert would keep the first.
    out.insert_or_assign(std::move(key), std::move(list));
  }
  // Matches the enter() above, once all pairs are read.
  r.leave();
  return true;
}

}  // namespace velvona
