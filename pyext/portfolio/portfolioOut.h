#pragma once
// Portfolio reply records as Python objects (new references, or null with
// the error set; lock held). Each object owns a copy of its record.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "glue/gil.h"
#include "velvona/core/portfolioRecords.h"

namespace velvona::py {

PyObject *settlement_into_py(Settlement value);
PyObject *settlement_legacy_into_py(SettlementLegacy value);
PyObject *account_balance_into_py(AccountBalance value);
PyObject *trading_limits_into_py(TradingLimits value);
PyObject *margin_into_py(Margin value);
PyObject *stock_position_into_py(StockPosition value);
PyObject *future_position_into_py(FuturePosition value);
PyObject *stock_position_detail_into_py(StockPositionDetail value);
PyObject *future_position_detail_into_py(FuturePositionDetail value);
PyObject *stock_profit_loss_into_py(StockProfitLoss value);
PyObject *future_profit_loss_into_py(FutureProfitLoss value);
PyObject *stock_profit_detail_into_py(StockProfitDetail value);
PyObject *future_profit_detail_into_py(FutureProfitDetail value);
PyObject *profit_loss_total_into_py(ProfitLossTotal value);
PyObject *stock_profit_loss_summary_into_py(StockProfitLossSummary value);
PyObject *future_profit_loss_summary_into_py(FutureProfitLossSummary value);

// One object of the class of the record's own shape.
PyObject *position_into_py(Position value);
PyObject *position_detail_into_py(PositionDetail value);
PyObject *profit_loss_into_py(ProfitLoss value);
PyObject *profit_detail_into_py(ProfitDetail value);
PyObject *profit_loss_summary_into_py(ProfitLossSummary value);

// A ProfitLossSummaryTotal holding a new list of the summaries.
PyObject *profit_loss_summary_total_into_py(ProfitLossSummaryTotal value);

// Appends one object per record to `list`, in order; the first failure
// stops it (false, error set).
template <class T, class F> bool append_all(PyObject *list, std::vector<T> &records, F &&into_py) {
  for (T &r : records) {
    ref obj(into_py(std::move(r)));
    if (!obj || PyList_Append(list, obj.get()) < 0) return false;
  }
  return true;
}

}  // namespace velvona::py
