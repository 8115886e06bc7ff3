#pragma once
// The reply classes of the market-data queries as Python objects: made from
// a reply record (the column replies from their column tables), or made
// empty by a callback-mode call and filled in place when the reply
// arrives. Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/core/marketData.h"

namespace velvona::py {

// New objects (null with the error set).
PyObject *kbars_into_py(KBarsTable value);
PyObject *ticks_into_py(TicksTable value);
PyObject *daily_quotes_into_py(DailyQuotesTable value);
PyObject *notice_into_py(NoticeTable value);
PyObject *punish_into_py(PunishTable value);
PyObject *snapshot_into_py(PySnapshot value);
PyObject *scanner_item_into_py(PyScannerItem value);
PyObject *credit_enquire_into_py(PyCreditEnquire value);
PyObject *short_stock_source_into_py(PyShortStockSource value);

// Replaces the whole record of a column-holding object, with exclusive
// access; false with the borrow error set when it is borrowed elsewhere.
bool kbars_fill(PyObject *obj, KBarsTable &value);
bool ticks_fill(PyObject *obj, TicksTable &value);
bool daily_quotes_fill(PyObject *obj, DailyQuotesTable &value);
bool notice_fill(PyObject *obj, NoticeTable &value);
bool punish_fill(PyObject *obj, PunishTable &value);

}  // namespace velvona::py
