#pragma once
// One request of the library client over the session's request exchange
// (velvona/core/session.h): `rec` in the "token"-first request map, sent on
// `topic`, and the reply's `response` typed R. A non-200 reply's error
// names the request's topic. `debug` is the request log line's record text:
// it must hold nothing secret.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "velvona/core/apiClient.h"
#include "velvona/core/session.h"

namespace velvona {

template <class R, class In>
asio::awaitable<ApiResult<R>> client_request(ApiClient &c, std::string topic, const In &rec,
                                             std::string debug, std::uint32_t timeout_ms) {
  bind::MqClient &mq = c.mq();
  ExchangeOptions opts;
  opts.error_names_request_topic = true;
  auto op = session_request<R>(mq, std::move(topic), request_payload(mq, rec), std::move(debug),
                               timeout_ms, opts);
  auto r = co_await std::move(op);
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  co_return std::get<0>(std::move(r)).response;
}

}  // namespace velvona
