#pragma once
// Text forms that reservation requests sign, and the diagnostic names of a
// few small enumerations. Texts are inserted unchanged: no quoting beyond
// the single quotes of the templates.

#include <optional>
#include <string>
#include <string_view>

#include "velvona/codec/wireEnums.h"

namespace velvona::codec {

// StockAccount(person_id='P', broker_id='B', account_id='A', signed=True, username='u');
// the head is FutureAccount for "F" and Account for "H".
std::string account_text(AccountType type, std::string_view person_id, std::string_view broker_id,
                         std::string_view account_id, bool is_signed, std::string_view username);

// BaseContract(security_type=<SecurityType.Stock: 'STK'>, exchange=<Exchange.TSE: 'TSE'>, code='2330')
std::string contract_text(velvona::SecurityType security_type, velvona::Exchange exchange, std::string_view code);

// None, or Some(MarginTrading).
std::string optional_cond_text(std::optional<StockOrderCond> cond);

}  // namespace velvona::codec
