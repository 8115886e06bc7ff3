#pragma once
// Combination orders: legs, the contract that gathers them, the combo
// status with its fills per leg, and the combo trade.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velvona/codec/wireEnums.h"
#include "velvona/enums.h"
#include "velvona/types/order.h"

namespace velvona {

struct ComboBase {
  codec::Action action = codec::Action::Buy;
  SecurityType security_type = SecurityType::STK;
  Exchange exchange = Exchange::TSE;
  std::string code;
  std::optional<std::string> symbol;
  std::optional<std::string> category;
  std::optional<std::string> delivery_month;
  std::optional<double> strike_price;
  std::optional<std::string> option_right;
};

struct ComboContract {
  std::vector<ComboBase> legs;
};

struct ComboStatus {
  std::string id;
  codec::Status status = codec::Status::Inactive;
  std::optional<std::string> status_code;
  std::optional<std::string> msg;
  std::optional<double> order_ts;
  std::optional<double> modified_ts;
  std::optional<double> modified_price;
  std::optional<std::int32_t> order_quantity;
  std::optional<std::int32_t> deal_quantity;
  std::optional<std::int32_t> cancel_quantity;
  std::map<std::string, std::vector<Deal>> deals;  // keyed as the reply keys its legs
};

struct ComboTrade {
  ComboContract contract;
  OrderResult order;
  ComboStatus status;
};

std::string format_combo_base(const ComboBase &b);
std::string format_combo_contract(const ComboContract &c);
std::string format_combo_status(const ComboStatus &s);
std::string format_combo_trade(const ComboTrade &t);

}  // namespace velvona
