#pragma once
// The session operations both client classes run, as coroutines that own
// their session reference for as long as they run (a member coroutine
// called on a temporary would outlive its object).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio/awaitable.hpp>

#include "client/session.h"
#include "pkisign/certInfo.h"

namespace velvona::py {

inline asio::awaitable<ApiResult<UsageOut>> usage_op(SessionPtr s) {
  co_return co_await s->usage();
}
inline asio::awaitable<ApiResult<SubscribeTradeOut>> subscribe_trade_op(SessionPtr s, bool on,
                                                                        Account account,
                                                                        std::uint32_t timeout) {
  if (on) co_return co_await s->subscribe_trade(std::move(account), timeout);
  co_return co_await s->unsubscribe_trade(std::move(account), timeout);
}
inline asio::awaitable<ApiResult<std::monostate>> logout_op(SessionPtr s) {
  co_return co_await s->logout();
}

// A naive datetime.datetime in UTC, microsecond 0 (new reference, or null
// with the error set). Lock held.
PyObject *utc_datetime_into_py(const pkisign::UtcDateTime &t);

}  // namespace velvona::py
