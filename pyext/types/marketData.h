#pragma once
// The reply classes of the market-data queries as Python objects: made from
// a reply record, or made empty by a blocking-client call and filled in
// place when the reply arrives. Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/core/marketData.h"

namespace velvona::py {

// New objects (null with the error set).
PyObject *kbars_into_py(PyKBars value);
PyObject *ticks_into_py(PyTicks value);
PyObject *daily_quotes_into_py(PyDailyQuotes value);
PyObject *snapshot_into_py(PySnapshot value);
PyObject *scanner_item_into_py(PyScannerItem value);
PyObject *credit_enquire_into_py(PyCreditEnquire value);
PyObject *short_stock_source_into_py(PyShortStockSource value);

// Replaces the whole record of a column-holding object, with exclusive
// access; false with the borrow error set when it is borrowed elsewhere.
bool kbars_fill(PyObject *obj, PyKBars &value);
bool ticks_fill(PyObject *obj, PyTicks &value);
bool daily_quotes_fill(PyObject *obj, PyDailyQuotes &value);
bool notice_fill(PyObject *obj, Notice &value);
bool punish_fill(PyObject *obj, Punish &value);

}  // namespace velvona::py
