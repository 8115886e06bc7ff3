#pragma once
// One request of a library operation through the session's request
// exchange: `rec` sent to `topic` under the client's token, the reply's
// `response` handed back. `debug` is the record's text for the request log
// line.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "velvona/core/apiClient.h"
#include "velvona/core/session.h"

namespace velvona {

template <class R, class In>
asio::awaitable<ApiResult<R>> request_response(ApiClient &c, std::string topic, const In &rec,
                                               std::string debug, std::uint32_t timeout_ms) {
  bind::MqClient &mq = c.mq();
  // Named before the co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto op = session_request<R>(mq, std::move(topic), request_payload(mq, rec), std::move(debug),
                               timeout_ms);
  auto r = co_await std::move(op);
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  co_return std::move(std::get<0>(r).response);
}

}  // namespace velvona
