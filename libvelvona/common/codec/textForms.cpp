/*
 * Builds display texts for accounts, contracts and optional order conditions by appending each
 * field between fixed labels, so the order of the appends is the format itself.
 */
#include "velvona/codec/textForms.h"

namespace velvona::codec {

std::string account_text(AccountType type, std::string_view person_id, std::string_view broker_id,
                         std::string_view account_id, bool is_signed, std::string_view username) {
  std::string s;
  switch (type) {
    case AccountType::Stock: s = "StockAccount"; break;
    case AccountType::Future: s = "FutureAccount"; break;
    case AccountType::Intl: s = "Account"; break;
  }
  s += "(person_id='";
  s += person_id;
  s += "', broker_id='";
  s += broker_id;
  s += "', account_id='";
  s += account_id;
  s += "', signed=";
  // The flag is spelled with a capital, unlike the lowercase true and false of render_value.
  s += is_signed ? "True" : "False";
  s += ", username='";
  s += username;
  s += "')";
  return s;
}

std::string contract_text(velvona::SecurityType security_type, velvona::Exchange exchange, std::string_view code) {
  // The enumerator's number indexes both name tables, so they must keep the enumeration's order
  // and cover its values.
  auto st = static_cast<std::size_t>(security_type);
  std::string s = "BaseContract(security_type=<SecurityType.";
  s += kSecurityTypeNames[st];
  s += ": '";
  s += velvona::kSecurityTypeTexts[st];
  s += "'>, exchange=<Exchange.";
  // An exchange's name and its value are the same text, so it is written twice.
  s += wire_text(exchange);
  s += ": '";
  s += wire_text(exchange);
  s += "'>, code='";
  s += code;
  s += "')";
  return s;
}

std::string optional_cond_text(std::optional<StockOrderCond> cond) {
  // An absent condition is "None"; a present one is wrapped as "Some(...)".
  if (!cond) return "None";
  std::string s = "Some(";
  s += wire_text(*cond);
  s += ')';
  return s;
}

}  // namespace velvona::codec
