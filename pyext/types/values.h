#pragma once
// The trading data types as Python objects: creation from the library's
// values (for the areas that hand them out) and reading them back from
// arguments. Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/types/account.h"
#include "velvona/types/combo.h"
#include "velvona/types/contract.h"
#include "velvona/types/notice.h"
#include "velvona/types/order.h"
#include "velvona/types/orderEvent.h"

namespace velvona::py {

// New objects (null with the error set when creation fails).
PyObject *account_into_py(Account value);
PyObject *accounts_into_pylist(const std::vector<Account> &accounts);
PyObject *base_contract_into_py(BaseContract value);
PyObject *contract_into_py(ContractRecord value);
PyObject *trade_into_py(Trade value);
PyObject *order_result_into_py(OrderResult value);
PyObject *order_status_into_py(OrderStatusInfo value);
PyObject *deal_into_py(Deal value);
PyObject *combo_trade_into_py(ComboTrade value);
PyObject *account_dict_into_py(Account value);
// The (OrderState, OrderEventDict) pair the order callback receives.
PyObject *order_event_into_py(OrderEventData value);
PyObject *order_event_dict_into_py(OrderEventData value);

// An `account` argument: an Account object, copied. False with TypeError
// "'{type}' object is not an instance of 'Account'" otherwise.
bool account_from_py(PyObject *obj, Account &out);
// A contract argument: a BaseContract or a Contract object (its identifying
// fields). False with VelvonaTypeError "expected BaseContract or Contract"
// otherwise.
bool base_contract_from_py(PyObject *obj, BaseContract &out);
bool stock_order_from_py(PyObject *obj, StockOrder &out);
bool futures_order_from_py(PyObject *obj, FuturesOrder &out);
bool combo_contract_from_py(PyObject *obj, ComboContract &out);

}  // namespace velvona::py
