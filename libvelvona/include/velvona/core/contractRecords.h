#pragma once

// The records of the paged contract download: the page request, the page
// reply and one contract row as the broker sends it.
//
// A row keeps every field as sent: the security type, the exchange and the
// dates stay texts (the table groups and filters by them), and every field
// is defaulted, so a map with only "code" and "name", or an array shorter
// than 23 elements, is a whole row. The position of a field is its array
// index, its integer key and its column in the contract table.

#include <cstdint>
#include <string>
#include <vector>

#include "velvona/codec/record.h"

namespace velvona {

inline constexpr char kContractsTopic[] = "api/v1/data/contracts";
// Rows asked per page.
inline constexpr std::int32_t kContractsPageSize = 5000;

struct FetchContractsIn {
  std::string security_type;  // "IND", "STK", "FUT" or "OPT"
  std::int32_t page = 0;
  std::int32_t page_size = kContractsPageSize;
};
constexpr auto codec_record(FetchContractsIn *) {
  using namespace codec;
  return record<FetchContractsIn>("FetchContractsIn",
                                  field<&FetchContractsIn::security_type>("security_type"),
                                  field<&FetchContractsIn::page>("page"),
                                  field<&FetchContractsIn::page_size>("page_size"));
}

struct ContractWireRow {
  std::string security_type, exchange, code, symbol, name, category, currency, delivery_month,
      delivery_date;
  double strike_price = 0;
  std::string option_right, underlying_kind, underlying_code;
  double unit = 0;
  std::int64_t multiplier = 0;
  double limit_up = 0, limit_down = 0, reference = 0;
  std::string update_date;
  std::int64_t margin_trading_balance = 0, short_selling_balance = 0;
  std::string day_trade, target_code;
};
constexpr auto codec_record(ContractWireRow *) {
  using namespace codec;
  using R = ContractWireRow;
  return record<R>(
      "ContractRecord", field<&R::security_type>("security_type", kDefaulted),
      field<&R::exchange>("exchange", kDefaulted), field<&R::code>("code", kDefaulted),
      field<&R::symbol>("symbol", kDefaulted), field<&R::name>("name", kDefaulted),
      field<&R::category>("category", kDefaulted), field<&R::currency>("currency", kDefaulted),
      field<&R::delivery_month>("delivery_month", kDefaulted),
      field<&R::delivery_date>("delivery_date", kDefaulted),
      field<&R::strike_price>("strike_price", kDefaulted),
      field<&R::option_right>("option_right", kDefaulted),
      field<&R::underlying_kind>("underlying_kind", kDefaulted),
      field<&R::underlying_code>("underlying_code", kDefaulted),
      field<&R::unit>("unit", kDefaulted), field<&R::multiplier>("multiplier", kDefaulted),
      field<&R::limit_up>("limit_up", kDefaulted), field<&R::limit_down>("limit_down", kDefaulted),
      field<&R::reference>("reference", kDefaulted),
      field<&R::update_date>("update_date", kDefaulted),
      field<&R::margin_trading_balance>("margin_trading_balance", kDefaulted),
      field<&R::short_selling_balance>("short_selling_balance", kDefaulted),
      field<&R::day_trade>("day_trade", kDefaulted),
      field<&R::target_code>("target_code", kDefaulted));
}

struct FetchContractsResp {
  std::vector<ContractWireRow> contracts;
  std::int32_t max_page = 0;  // the number of the last page
};
constexpr auto codec_record(FetchContractsResp *) {
  using namespace codec;
  return record<FetchContractsResp>("FetchContractsResp",
                                    field<&FetchContractsResp::contracts>("contracts"),
                                    field<&FetchContractsResp::max_page>("max_page"));
}

}  // namespace velvona
