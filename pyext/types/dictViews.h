#pragma once
// New view objects over copies of order-event parts (null with the error set).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/types/orderEvent.h"

namespace velvona::py {

PyObject *operation_dict_into_py(OperationResponse v);
PyObject *stock_contract_dict_into_py(StockEventContract v);
PyObject *futures_contract_dict_into_py(FuturesEventContract v);
PyObject *event_order_status_dict_into_py(EventOrderStatus v);
PyObject *stock_order_detail_dict_into_py(StockOrderDetail v);
PyObject *futures_order_detail_dict_into_py(FuturesOrderDetail v);

}  // namespace velvona::py
