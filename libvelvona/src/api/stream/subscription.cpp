// Stream topics and their subscription on the messaging session.

#include "velvona/stream/subscription.h"

#include <utility>

#include "velvona/log.h"
#include "velvona/core/runtime.h"

namespace velvona::stream {

namespace {

// Builds the topic of a contract and quote type and subscribes or unsubscribes it on the messaging
// session. Both public calls go through change_subscription, which refuses unsafe codes, builds
// the topic, runs the messaging call on the blocking pool and turns a failure into a ClientError
// that names the contract. No state is kept here between calls.
constexpr std::string_view kTarget = "velvona::api::api_v1::stream";

struct QuoteLevels {
  std::string_view product, version, index_letter;
};
// Indexed by QuoteType.
constexpr QuoteLevels kQuoteLevels[] = {
    {"TIC", "v1", "I"},  // Tick
    {"QUO", "v1", "O"},  // BidAsk
    {"QUO", "v2", "O"},  // Quote
};

std::string_view venue_of(Exchange e) { return e == Exchange::TAIFEX ? "TFE" : to_string(e); }

// The length 4 is given so that the NUL counts as one of the characters; without it the view would
// end before it. A '/' in a code would add a topic level, and '*' is a level topic_builder writes
// itself.
bool unsafe(std::string_view code) { return code.find_first_of(std::string_view("/*>\0", 4)) != code.npos; }

// The messaging call on the blocking pool, with its log line.
asio::awaitable<ApiResult<std::monostate>> change_subscription(ApiClient &client,
                                                               BaseContract contract,
                                                               QuoteType quote_type,
                                                               bool intraday_odd, bool add) {
  // Checked before the topic is built, so such a code never reaches the messaging client; the
  // caller gets the same error as for a call that failed.
  if (unsafe_topic_code(contract)) co_return subscription_error(add, contract, quote_type);
  std::string topic = topic_builder(contract, quote_type, intraday_odd);
  bind::MqClient &mq = client.mq();
  // The references stay good because the topic lives in this coroutine's frame, which waits until
  // the blocking call is done.
  auto call = [&mq, &topic, add] { return add ? mq.subscribe(topic) : mq.unsubscribe(topic); };
  bind::MqReturnCode rc = co_await run_blocking(std::move(call));
  VN_LOG_DEBUG(kTarget, "{}: {} {}", add ? "subscribe" : "unsubscribe", topic, bind::to_string(rc));
  if (rc != bind::MqReturnCode::Ok) co_return subscription_error(add, contract, quote_type);
  co_return std::monostate{};
}

}  // namespace

ClientError subscription_error(bool subscribe, const BaseContract &c, QuoteType quote_type) {
  ClientError::Subscribe e;
  e.security_type = c.security_type;
  e.exchange = c.exchange;
  e.code = c.code;
  // A missing target code is told as empty text.
  e.target_code = c.target_code.value_or("");
  e.quote_type = quote_type;
  if (subscribe) return ClientError(std::move(e));
  // The unsubscribe error wraps the same record, so both carry the same fields.
  return ClientError(ClientError::Unsubscribe{std::move(e)});
}

// The match is exact and minds case: "Tick" or "bidask" gives nullopt.
std::optional<QuoteType> parse_quote_type(std::string_view text) {
  if (text == "tick") return QuoteType::Tick;
  if (text == "bid_ask") return QuoteType::BidAsk;
  if (text == "quote") return QuoteType::Quote;
  return std::nullopt;
}

std::string topic_builder(const BaseContract &c, QuoteType quote_type, bool intraday_odd) {
  const QuoteLevels &q = kQuoteLevels[static_cast<int>(quote_type)];
  // The target code, where there is one, takes the place of the contract's own code in the topic.
  const std::string_view symbol = c.target_code ? std::string_view(*c.target_code) : c.code;
  std::string t;
  auto join = [&t](std::string_view level) {
    if (!t.empty()) t += '/';
    t += level;
  };
  // An index topic has three levels and no version: code ABC on TAIFEX gives I/TFE/ABC for Tick
  // and O/TFE/ABC for both BidAsk and Quote.
  if (c.security_type == SecurityType::IND) {
    join(q.index_letter);
    join(venue_of(c.exchange));
    join(symbol);
    return t;
  }
  std::string_view market, venue;
  if (c.exchange == Exchange::TAIFEX) {
    market = "FOP";
    venue = c.security_type == SecurityType::OPT ? "OPT" : "TFE";
  } else {
    venue = to_string(c.exchange);
    // The odd-lot flag counts only here, for stocks outside TAIFEX.
    market = c.security_type != SecurityType::STK ? "ERR" : intraday_odd ? "ODD" : "STK";
  }
  join(q.product);
  join(q.version);
  join(market);
  join("*");
  join(venue);
  join(symbol);
  return t;
}

// The view points into the contract, so it must not outlive it. The code is checked even where a
// target code would stand in the topic.
std::optional<std::string_view> unsafe_topic_code(const BaseContract &c) {
  if (unsafe(c.code)) return std::string_view(c.code);
  if (c.target_code && unsafe(*c.target_code)) return std::string_view(*c.target_code);
  return std::nullopt;
}

asio::awaitable<ApiResult<std::monostate>> subscribe_topic(ApiClient &client, BaseContract contract,
                                                           QuoteType quote_type,
                                                           bool intraday_odd) {
  co_return co_await change_subscription(client, std::move(contract), quote_type, intraday_odd,
                                         true);
}

asio::awaitable<ApiResult<std::monostate>> unsubscribe_topic(ApiClient &client,
                                                             BaseContract contract,
                                                             QuoteType quote_type,
                                                             bool intraday_odd) {
  co_return co_await change_subscription(client, std::move(contract), quote_type, intraday_odd,
                                         false);
}

}  // namespace velvona::stream
