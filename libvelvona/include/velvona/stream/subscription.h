#pragma once
// Stream topics and the subscriptions of the messaging session to them.
//
// A contract's stream topic for a quote type has the market form
// "{product}/{version}/{market}/*/{venue}/{symbol}", e.g.
//   TIC/v1/STK/*/TSE/2330    ticks of a stock on TSE
//   QUO/v1/ODD/*/TSE/2330    bid/ask of its intraday odd lots
//   QUO/v2/FOP/*/OPT/TXO...  quotes of an option on TAIFEX
// or, for an index, the form "{I|O}/{venue}/{symbol}". The symbol is the
// target code when the contract has one, else the code. Levels are not
// escaped, so a code that holds "/", "*" or ">" would name other levels or
// a wildcard: the subscription calls refuse such codes (and NUL, which the
// messaging client cannot take).
//
//   auto r = co_await subscribe_topic(client, contract, QuoteType::Tick, false);
//
// Nothing is recorded per subscription: it lives in the messaging session.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velvona/core/apiClient.h"
#include "velvona/enums.h"
#include "velvona/types/contract.h"

namespace velvona::stream {

// "tick", "bid_ask" and "quote", exactly; none for any other text.
std::optional<QuoteType> parse_quote_type(std::string_view text);

// The subscription topic of `contract` for `quote_type`; `intraday_odd`
// selects the odd-lot market of a stock. No failure.
std::string topic_builder(const BaseContract &contract, QuoteType quote_type, bool intraday_odd);

// The code or target code of `contract` that holds "/", "*", ">" or NUL,
// or none when both may stand in a topic.
std::optional<std::string_view> unsafe_topic_code(const BaseContract &contract);

// The Subscribe error (`subscribe` true) or the Unsubscribe error of a
// refused change of the subscription of `contract`.
ClientError subscription_error(bool subscribe, const BaseContract &contract, QuoteType quote_type);

// Subscribes the topic on the client's messaging session and waits for the
// router's confirmation on the blocking pool, never on a runtime worker.
// Any return code but Ok (a refusal, no confirmation in time, no session)
// gives the Subscribe error; so does an unsafe code, without a request.
asio::awaitable<ApiResult<std::monostate>> subscribe_topic(ApiClient &client, BaseContract contract,
                                                           QuoteType quote_type, bool intraday_odd);
// The same for removing it; the error is the Unsubscribe one.
asio::awaitable<ApiResult<std::monostate>> unsubscribe_topic(ApiClient &client,
                                                             BaseContract contract,
                                                             QuoteType quote_type,
                                                             bool intraday_odd);

}  // namespace velvona::stream
