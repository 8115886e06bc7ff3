#pragma once

// The market-data queries of the core library: the one request function all
// nine share (their records are in marketRecords.h).
//
//   KBarsIn in{contract, "2024-03-04", "2024-03-05"};
//   auto r = co_await market_request<PyKBars>(client, "api/v1/data/kbars", in, 5000);
//
// The request goes through the session's request exchange (session.h): the
// payload is {"token": ..., the record's fields...}, the reply's `response`
// is decoded as the reply record. Nothing is checked before sending; the
// caller builds the texts and their defaults (format_date_ymd).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velvona/core/apiClient.h"
#include "velvona/core/contractRecords.h"
#include "velvona/codec/value.h"
#include "velvona/core/marketRecords.h"
#include "velvona/core/session.h"

namespace velvona {

// ---- the request ----------------------------------------------------------

// "2024-03-05": `date` when given, else the local calendar date of now.
std::string format_date_ymd(const std::optional<std::string> &date);
// The K-bar range's defaults from one reading of the clock: `end` today,
// `start` the local date 86,400 seconds before now.
std::pair<std::string, std::string> kbar_dates(const std::optional<std::string> &start,
                                               const std::optional<std::string> &end);

// The records' debug texts for the request log line: the record's name and
// its fields as the caller gave them ("DailyQuotesIn { date: "2024-03-05",
// exclude: true }"), never the token beside them.
std::string debug_text(const EmptyPayload &rec);
std::string debug_text(const DailyQuotesIn &rec);
std::string debug_text(const ContractsIn &rec);
std::string debug_text(const ScannerIn &rec);
std::string debug_text(const KBarsIn &rec);
std::string debug_text(const TicksIn &rec);
std::string debug_text(const FetchContractsIn &rec);

// Sends `rec` on `topic` and gives the reply's `response` as R.
template <class R, codec::Record In>
asio::awaitable<ApiResult<R>> market_request(ApiClient &client, std::string topic, const In &rec,
                                             std::uint32_t timeout_ms) {
  auto r = co_await session_request<R>(client.mq(), std::move(topic),
                                       request_payload(client.mq(), rec), debug_text(rec),
                                       timeout_ms);
  if (auto *e = std::get_if<SessionError>(&r)) co_return std::move(*e);
  co_return std::move(std::get<0>(r).response);
}

}  // namespace velvona
