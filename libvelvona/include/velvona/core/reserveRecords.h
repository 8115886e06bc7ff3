/*
 * Pairs plain aggregate structs with constexpr `codec_record` overloads that tell the codec which
 * members travel and under which names. An order request nests three levels deep: account and
 * contract beside an order, and inside the order the signed text with its signature. An order
 * reply is one flat record, while a listing reply wraps a vector of per-stock rows together with
 * the account they belong to. A nested record and its overload stand before the record that
 * contains them.
 */
#pragma once
// The records of the stock reservation and earmarking requests and their
// replies. Every reply field is required: a map must name all of them and
// an array must hold exactly as many elements as the record has fields.
// `order_datetime` and `info` keep the broker's texts as they came.

#include <cstdint>
#include <string>
#include <vector>

#include "velvona/codec/record.h"
#include "velvona/core/accountCodec.h"
#include "velvona/core/contractCodec.h"
#include "velvona/types/account.h"
#include "velvona/types/contract.h"

namespace velvona {

// ---- requests -----------------------------------------------------------

// A signature of `plain_text` by the user's activated certificate, and the
// very text signed. Never written to a log line.
struct CASign {
  std::string signature;  // one line of base64, not percent-encoded
  // Holds the text that was signed, so that text and signature travel as a pair. For an earmarking
  // of 2000 shares at 12.5 it ends in " | 2000 | 12.5"; a text rebuilt with "12.50" would no
  // longer match the signature.
  std::string plain_text;
};
// The pointer is unnamed and never read: its type alone selects the overload for a record.
constexpr auto codec_record(CASign *) {
  using namespace codec;
  // The quoted names are the wire keys, independent of the C++ identifiers: a member can be
  // renamed freely, its string cannot.
  return record<CASign>("CASign", field<&CASign::signature>("signature"),
                        field<&CASign::plain_text>("plain_text"));
}

struct ReserveOrder {
  // The same number is written into `ca.plain_text`, so it must not change once the order is
  // signed.
  std::int32_t share = 0;
  CASign ca;
};
constexpr auto codec_record(ReserveOrder *) {
  using namespace codec;
  return record<ReserveOrder>("ReserveOrder", field<&ReserveOrder::share>("share"),
                              field<&ReserveOrder::ca>("ca"));
}

struct EarmarkingOrder {
  std::int32_t share = 0;
  // Also part of the signed text, in another form: a price of 100 is signed as "100" but still
  // encoded here as a float.
  double price = 0;  // always a float 64 on the wire
  CASign ca;
};
constexpr auto codec_record(EarmarkingOrder *) {
  using namespace codec;
  return record<EarmarkingOrder>("EarmarkingOrder", field<&EarmarkingOrder::share>("share"),
                                 field<&EarmarkingOrder::price>("price"),
                                 field<&EarmarkingOrder::ca>("ca"));
}

// Account and contract also appear, in their text forms, in the text signed under `order.ca`;
// replacing either after signing leaves the two in disagreement.
struct ReserveStockIn {
  Account account;
  BaseContract contract;
  ReserveOrder order;
};
constexpr auto codec_record(ReserveStockIn *) {
  using namespace codec;
  return record<ReserveStockIn>("ReserveStockIn", field<&ReserveStockIn::account>("account"),
                                field<&ReserveStockIn::contract>("contract"),
                                field<&ReserveStockIn::order>("order"));
}

struct ReserveEarmarkingIn {
  Account account;
  BaseContract contract;
  EarmarkingOrder order;
};
constexpr auto codec_record(ReserveEarmarkingIn *) {
  using namespace codec;
  return record<ReserveEarmarkingIn>("ReserveEarmarkingIn",
                                     field<&ReserveEarmarkingIn::account>("account"),
                                     field<&ReserveEarmarkingIn::contract>("contract"),
                                     field<&ReserveEarmarkingIn::order>("order"));
}

// The three listings name the account under "account".
struct AccountIn {
  // One request shape serves three topics, so the topic alone tells which listing is wanted.
  Account account;
};
constexpr auto codec_record(AccountIn *) {
  using namespace codec;
  return record<AccountIn>("AccountIn", field<&AccountIn::account>("account"));
}

// ---- replies ------------------------------------------------------------

struct ReserveOrderResp {
  BaseContract contract;
  Account account;
  std::int32_t share = 0;
  bool status = false;
  std::string info;
};
constexpr auto codec_record(ReserveOrderResp *) {
  using namespace codec;
  using S = ReserveOrderResp;
  // The contract comes before the account, the reverse of the request records. An array reply
  // carries no names, so this order decides which element fills which member.
  return record<S>("ReserveOrderResp", field<&S::contract>("contract"),
                   field<&S::account>("account"), field<&S::share>("share"),
                   field<&S::status>("status"), field<&S::info>("info"));
}

struct EarmarkingOrderResp {
  BaseContract contract;
  Account account;
  std::int32_t share = 0;
  double price = 0;
  bool status = false;
  std::string info;
};
constexpr auto codec_record(EarmarkingOrderResp *) {
  using namespace codec;
  using S = EarmarkingOrderResp;
  // With `price` between `share` and `status` an array reply has six elements, against five for
  // ReserveOrderResp, so neither decodes as the other.
  return record<S>("EarmarkingOrderResp", field<&S::contract>("contract"),
                   field<&S::account>("account"), field<&S::share>("share"),
                   field<&S::price>("price"), field<&S::status>("status"),
                   field<&S::info>("info"));
}

// One row of ReserveStocksDetail; the account is not repeated here, since the wrapper carries it
// once.
struct ReserveStockDetail {
  BaseContract contract;
  std::int32_t share = 0;
  std::string order_datetime;
  bool status = false;
  std::string info;
};
constexpr auto codec_record(ReserveStockDetail *) {
  using namespace codec;
  using S = ReserveStockDetail;
  return record<S>("ReserveStockDetail", field<&S::contract>("contract"),
                   field<&S::share>("share"), field<&S::order_datetime>("order_datetime"),
                   field<&S::status>("status"), field<&S::info>("info"));
}

struct EarmarkStockDetail {
  BaseContract contract;
  std::int32_t share = 0;
  double price = 0;
  std::int32_t amount = 0;  // an amount as the broker counts it, not a price
  std::string order_datetime;
  bool status = false;
  std::string info;
};
constexpr auto codec_record(EarmarkStockDetail *) {
  using namespace codec;
  using S = EarmarkStockDetail;
  // Seven fields, so a row sent as an array needs exactly seven elements, with `price` third and
  // `amount` fourth.
  return record<S>("EarmarkStockDetail", field<&S::contract>("contract"),
                   field<&S::share>("share"), field<&S::price>("price"),
                   field<&S::amount>("amount"), field<&S::order_datetime>("order_datetime"),
                   field<&S::status>("status"), field<&S::info>("info"));
}

// Holds totals per contract rather than single orders, hence no time, status or info.
struct ReserveStockSummary {
  BaseContract contract;
  std::int32_t available_share = 0;
  std::int32_t reserved_share = 0;
};
constexpr auto codec_record(ReserveStockSummary *) {
  using namespace codec;
  using S = ReserveStockSummary;
  return record<S>("ReserveStockSummary", field<&S::contract>("contract"),
                   field<&S::available_share>("available_share"),
                   field<&S::reserved_share>("reserved_share"));
}

struct ReserveStocksDetail {
  // Empty in a simulation session, which is a valid result and not a failure.
  std::vector<ReserveStockDetail> stocks;
  Account account;
};
constexpr auto codec_record(ReserveStocksDetail *) {
  using namespace codec;
  using S = ReserveStocksDetail;
  return record<S>("ReserveStocksDetail", field<&S::stocks>("stocks"),
                   field<&S::account>("account"));
}

struct EarmarkStocksDetail {
  std::vector<EarmarkStockDetail> stocks;
  Account account;
};
constexpr auto codec_record(EarmarkStocksDetail *) {
  using namespace codec;
  using S = EarmarkStocksDetail;
  return record<S>("EarmarkStocksDetail", field<&S::stocks>("stocks"),
                   field<&S::account>("account"));
}

struct ReserveStocksSummary {
  std::vector<ReserveStockSummary> stocks;
  Account account;
};
constexpr auto codec_record(ReserveStocksSummary *) {
  using namespace codec;
  using S = ReserveStocksSummary;
  // The three listing wrappers share the keys "stocks" and "account" and differ only in their row
  // type. With no rows their contents look alike, so the reply type must be chosen by the topic
  // asked, not by what arrives.
  return record<S>("ReserveStocksSummary", field<&S::stocks>("stocks"),
                   field<&S::account>("account"));
}

}  // namespace velvona
