/*
 * Pairs each plain struct with a constexpr codec_record overload, chosen by pointer type alone
 * since the pointer is unnamed and never read, that ties its members to the names they carry in a
 * map.
 */
#pragma once

// The request and reply records of the session's own requests: usage,
// trade subscription and logout.

#include <cstdint>
#include <string>

#include "velvona/core/accountCodec.h"
#include "velvona/codec/record.h"

namespace velvona {

// The usage reply: connection count and byte counts, carried as given.
struct UsageOut {
  std::int32_t connections = 0;
  // Byte counts need 64 bits: a signed 32-bit field ends at 2147483647, just under 2 GiB.
  std::int64_t bytes = 0;
  std::int64_t limit_bytes = 0;
  // Carried as its own value; nothing here derives it from limit_bytes and bytes.
  std::int64_t remaining_bytes = 0;
  friend bool operator==(const UsageOut &, const UsageOut &) = default;
};
constexpr auto codec_record(UsageOut *) {
  using namespace codec;
  // Field order matters as well as the names: the positional form writes values in this order.
  return record<UsageOut>("UsageOut", field<&UsageOut::connections>("connections"),
                          field<&UsageOut::bytes>("bytes"),
                          field<&UsageOut::limit_bytes>("limit_bytes"),
                          field<&UsageOut::remaining_bytes>("remaining_bytes"));
}

struct SubscribeTradeIn {
  Account account;
  // One record serves both directions, so an unsubscribe must set this to false explicitly.
  bool subscribe_trade = true;
  std::string version;
};
constexpr auto codec_record(SubscribeTradeIn *) {
  using namespace codec;
  return record<SubscribeTradeIn>("SubscribeTradeIn",
                                  field<&SubscribeTradeIn::account>("account"),
                                  field<&SubscribeTradeIn::subscribe_trade>("subscribe_trade"),
                                  field<&SubscribeTradeIn::version>("version"));
}

struct SubscribeTradeOut {
  Account account;
  bool subscribe_trade = false;
  std::int64_t ts = 0;
};
constexpr auto codec_record(SubscribeTradeOut *) {
  using namespace codec;
  // The nested account goes through its own codec_record overload from accountCodec.h.
  return record<SubscribeTradeOut>("SubscribeTradeOut",
                                   field<&SubscribeTradeOut::account>("account"),
                                   field<&SubscribeTradeOut::subscribe_trade>("subscribe_trade"),
                                   field<&SubscribeTradeOut::ts>("ts"));
}

struct LogoutResp {
  std::uint64_t logout_ts = 0;
};
constexpr auto codec_record(LogoutResp *) {
  using namespace codec;
  return record<LogoutResp>("LogoutResp", field<&LogoutResp::logout_ts>("logout_ts"));
}

}  // namespace velvona
