#pragma once
// Instruments: the identifying base contract that callers build and
// results carry, and the full contract record of the contract table.

#include <cstdint>
#include <optional>
#include <string>

#include "velvona/enums.h"

namespace velvona {

struct BaseContract {
  SecurityType security_type = SecurityType::STK;
  Exchange exchange = Exchange::TSE;
  std::string code;
  // Absent and empty are different states: an empty one is still shown.
  std::optional<std::string> target_code;
};

// One row of the contract table, fields in the order of its text.
struct ContractRecord {
  SecurityType security_type = SecurityType::STK;
  Exchange exchange = Exchange::TSE;
  std::string code;
  std::string symbol;
  std::string name;
  std::string category;
  std::string currency;
  std::string delivery_month;
  std::string delivery_date;
  double strike_price = 0;
  std::string option_right;
  std::string underlying_kind;
  std::string underlying_code;
  double unit = 0;
  std::int64_t multiplier = 0;
  double limit_up = 0;
  double limit_down = 0;
  double reference = 0;
  std::string update_date;
  std::int64_t margin_trading_balance = 0;
  std::int64_t short_selling_balance = 0;
  std::string day_trade;
  std::string target_code;
};

// Wire texts of a contract row: unknown security types read as STK and
// unknown exchanges as TSE, so one odd row never loses the table.
SecurityType security_type_from_wire(std::string_view text);
Exchange exchange_from_wire(std::string_view text);

// "Contract(security_type='STK', exchange='TSE', code='2330')", with
// ", target_code='..'" when a target code is present (also empty).
std::string format_base_contract(const BaseContract &c);
// "Stock(security_type=<SecurityType.STK: 'STK'>, ...)": empty texts and
// zero numbers left out.
std::string format_contract(const ContractRecord &c);

}  // namespace velvona
