#pragma once
// The result classes of the reservation and earmarking methods: immutable
// values holding their reply record whole. Each read of a contract, an
// account or a list makes new objects over copies. Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/core/reserveRecords.h"

namespace velvona::py {

// New objects (null with the error set when creation fails).
PyObject *reserve_order_resp_into_py(ReserveOrderResp value);
PyObject *earmarking_order_resp_into_py(EarmarkingOrderResp value);
PyObject *reserve_stock_detail_into_py(ReserveStockDetail value);
PyObject *earmark_stock_detail_into_py(EarmarkStockDetail value);
PyObject *reserve_stock_summary_into_py(ReserveStockSummary value);
PyObject *reserve_stocks_detail_into_py(ReserveStocksDetail value);
PyObject *earmark_stocks_detail_into_py(EarmarkStocksDetail value);
PyObject *reserve_stocks_summary_into_py(ReserveStocksSummary value);

}  // namespace velvona::py
