#pragma once
// The schema builders that descriptions of several handler modules share.
// Each registers its component once in the given set and returns the
// reference to it.

#include "velvona/describe/model.h"

namespace velvona::describe {

Schema build_schema_account(Components &c);
Schema build_schema_account_request(Components &c);
Schema build_schema_contract_request(Components &c);
Schema build_schema_security_type(Components &c);
Schema build_schema_exchange(Components &c);
Schema build_schema_base_contract(Components &c);
Schema build_schema_trade(Components &c);
Schema build_schema_order_result(Components &c);
Schema build_schema_order_status_info(Components &c);
Schema build_schema_action(Components &c);
Schema build_schema_order_type(Components &c);
Schema build_schema_price_type(Components &c);
Schema build_schema_status(Components &c);
Schema build_schema_stock_price_type(Components &c);
Schema build_schema_stock_order_lot(Components &c);
Schema build_schema_stock_order_cond(Components &c);
Schema build_schema_futures_price_type(Components &c);
Schema build_schema_futures_octype(Components &c);
Schema build_schema_futures_order(Components &c);
Schema build_schema_stock_order(Components &c);
Schema build_schema_combo_trade(Components &c);
Schema build_schema_unit(Components &c);
Schema build_schema_combo_contract(Components &c);

// The JSON request body of an `AccountRequest`, replacing any body there.
void register_json_body_account_request(Components &c, Operation &op);

}  // namespace velvona::describe
