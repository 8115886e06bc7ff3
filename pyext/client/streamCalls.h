#pragma once
// The stream calls of both client classes, as descriptions
// (client/calls.h): subscribe and unsubscribe a contract's stream topic,
// and the getters of the receivers that pull the stream and order-event
// channels (stream/receivers.cpp). Their block on each class is
// `stream_block<C>`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "classes.h"
#include "client/calls.h"
#include "client/session.h"
#include "errors/clientTexts.h"
#include "stream/receiverClass.h"
#include "types/values.h"
#include "velvona/quoted.h"
#include "velvona/stream/subscription.h"
#include "velvona/types/contract.h"

namespace velvona::py {

// subscribe and unsubscribe. The quote type and the codes are checked
// after the session: "Not authenticated" comes first.
template <bool On> struct StreamSubscription {
  static constexpr const char *name = On ? "subscribe" : "unsubscribe";
  static constexpr const char *doc =
      On ? "subscribe($self, contract, quote_type, intraday_odd=None)\n--\n\n"
         : "unsubscribe($self, contract, quote_type, intraday_odd=None)\n--\n\n";
  struct Args {
    BaseContract contract;
    std::string quote_type_text;
    std::optional<bool> intraday_odd;
    QuoteType quote_type = QuoteType::Tick;  // set by check
  };
  static bool parse(const call_args &a, Args &out) {
    return base_contract_from_py(a["contract"], out.contract) &&
           arg(a["quote_type"], "quote_type", out.quote_type_text) &&
           arg(a["intraday_odd"], "intraday_odd", out.intraday_odd);
  }
  static std::optional<failure> check(Args &a) {
    auto q = stream::parse_quote_type(a.quote_type_text);
    if (!q) return failure(ClientText::InvalidQuoteType, a.quote_type_text);
    a.quote_type = *q;
    // A "/", "*" or ">" would widen the topic to other contracts.
    if (auto code = stream::unsafe_topic_code(a.contract)) {
      return failure(ClientText::CodeNotInTopic, quoted(*code));
    }
    return std::nullopt;
  }
  static asio::awaitable<ApiResult<std::monostate>> op(SessionPtr s, Args a) {
    std::shared_ptr<ApiClient> c = s->api_client();
    // A stand-in session has no messaging session to subscribe on.
    if (!c) co_return stream::subscription_error(On, a.contract, a.quote_type);
    if (On) {
      co_return co_await stream::subscribe_topic(*c, std::move(a.contract), a.quote_type,
                                                 a.intraday_odd.value_or(false));
    }
    co_return co_await stream::unsubscribe_topic(*c, std::move(a.contract), a.quote_type,
                                                 a.intraday_odd.value_or(false));
  }
  static PyObject *to_py(std::monostate &) { Py_RETURN_NONE; }
};
using Subscribe = StreamSubscription<true>;
using Unsubscribe = StreamSubscription<false>;

// get_tick_stk_v1_receiver and its siblings: a new receiving end of the
// kind's channel in a new receiver object. K is the receiver's kind
// (stream/receiverClass.h).
template <class K> struct GetReceiver {
  static constexpr const char *name = K::getter;
  static constexpr const char *doc = K::getter_doc;
  using Item = typename K::Item;
  struct Args {};
  static ApiResult<Receiver<Item>> local(ClientSession &s, Args &) {
    if (std::shared_ptr<ApiClient> c = s.api_client()) return K::take(*c);
    // A stand-in session has no channels: a receiver of one without senders.
    return make_channel<Item>(1).second;
  }
  static PyObject *to_py(Receiver<Item> &r) { return receiver_into_py<K>(r); }
};

// The stream block of class C.
template <class C>
inline method_block stream_block{
    .methods = method_table<C, Subscribe, Unsubscribe, GetReceiver<TickStkReceiverKind>,
                            GetReceiver<TickFopReceiverKind>, GetReceiver<BidAskStkReceiverKind>,
                            GetReceiver<BidAskFopReceiverKind>, GetReceiver<OrderEventReceiverKind>>,
};

}  // namespace velvona::py
