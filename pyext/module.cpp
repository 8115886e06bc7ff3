// Module definition of velvona._core: multi-phase initialisation with one
// execution step that publishes, in this order, the module functions, the
// classes and the exception types; every public name also goes to
// `__all__` in that order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "classes.h"
#include "client/awaitable.h"
#include "errors/exceptions.h"
#include "glue/moduleAdd.h"
#include "glue/panic.h"
#include "stream/streamValues.h"
#include "velvona/log.h"
#include "velvona/version.h"

namespace velvona::py {

#if VN_PY_TEST_HOOKS
// The private classes and functions of the tests (probe/), only in a
// module built for them.
int add_test_hooks(PyObject *module);
#endif

namespace {

PyObject *get_version(PyObject *, PyObject *) {
  return PyUnicode_FromString(velvona::kVersion);
}

PyObject *hello_from_bin(PyObject *, PyObject *) {
  return PyUnicode_FromString("Hello from velvona!");
}

PyMethodDef public_functions[] = {
    {"hello_from_bin", method<hello_from_bin>(), METH_NOARGS, "hello_from_bin()\n--\n\n"},
    {"get_version", method<get_version>(), METH_NOARGS, "get_version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The public classes in the order of __all__: Velvona, VelvonaAsync, then
// the others. A row per class, added when the class is built.
class_spec *const kPublicClasses[] = {
    &Velvona_spec, &VelvonaAsync_spec,
    &Account_spec, &AccountType_spec, &BaseContract_spec, &Exchange_spec, &SecurityType_spec,
    &TickSTKv1_spec, &BidAskSTKv1_spec, &TickFOPv1_spec, &BidAskFOPv1_spec, &QuoteSTKv1_spec,
    &QuoteFOPv1_spec, &TickSTKv1Core_spec, &BidAskSTKv1Core_spec, &TickFOPv1Core_spec,
    &BidAskFOPv1Core_spec, &QuoteSTKv1Core_spec, &QuoteFOPv1Core_spec, &TickSTKv1Receiver_spec,
    &BidAskSTKv1Receiver_spec, &TickFOPv1Receiver_spec, &BidAskFOPv1Receiver_spec,
    &OrderEventReceiver_spec, &Snapshot_spec, &TickType_spec, &ChangeType_spec, &Ticks_spec,
    &KBars_spec, &TicksQueryType_spec, &CreditEnquire_spec, &ShortStockSource_spec,
    &ScannerType_spec, &ScannerItem_spec, &Punish_spec, &Notice_spec, &DailyQuotes_spec,
    &Contract_spec, &Contracts_spec, &ContractCategory_spec, &ContractGroup_spec, &UsageOut_spec,
    &Action_spec, &StockPriceType_spec, &FuturesPriceType_spec, &PriceType_spec, &OrderType_spec,
    &StockOrderLot_spec, &StockOrderCond_spec, &FuturesOCType_spec, &OrderStatus_spec,
    &StockOrder_spec, &FuturesOrder_spec, &Trade_spec, &OrderResult_spec, &OrderStatusInfo_spec,
    &OrderState_spec, &OpType_spec, &MarketType_spec, &CallPut_spec, &ComboBase_spec,
    &ComboContract_spec, &Deal_spec, &ComboStatus_spec, &ComboTrade_spec, &OrderEventDict_spec,
    &OperationDict_spec, &EventOrderStatusDict_spec, &StockOrderDetailDict_spec,
    &FuturesOrderDetailDict_spec, &StockContractDict_spec, &FuturesContractDict_spec,
    &AccountDict_spec, &DictKeysIter_spec, &Unit_spec, &AccountBalance_spec, &Margin_spec,
    &StockPosition_spec, &FuturePosition_spec, &Settlement_spec, &SettlementLegacy_spec,
    &TradingLimits_spec, &StockProfitLoss_spec, &FutureProfitLoss_spec, &StockPositionDetail_spec,
    &FuturePositionDetail_spec, &StockProfitDetail_spec, &FutureProfitDetail_spec,
    &StockProfitLossSummary_spec, &FutureProfitLossSummary_spec, &ProfitLossTotal_spec,
    &ProfitLossSummaryTotal_spec, &Watchlist_spec, &ReserveStockSummary_spec,
    &ReserveStocksSummary_spec, &ReserveStockDetail_spec, &ReserveStocksDetail_spec,
    &EarmarkStockDetail_spec, &EarmarkStocksDetail_spec, &ReserveOrderResp_spec,
    &EarmarkingOrderResp_spec, &PyContractBenchmark_spec, &PyBenchmarkResult_spec,
    nullptr,  // end marker; rows go above it
};

int init_core_module_body(PyObject *module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "the execution step needs a module");
    return -1;
  }
  // Step 1, before anything is published: the process-wide log output (a
  // second import keeps the first one).
  velvona::log::install_default_output();

  if (module_add_functions(module, public_functions, true) < 0) return -1;
  for (class_spec *spec : kPublicClasses) {
    if (spec && module_add_class(module, *spec, true) < 0) return -1;
  }
  if (register_exception_types(module) < 0) return -1;

  // Not public: the panic type.
  if (PyModule_AddObjectRef(module, "PanicException", panic_exception_type()) < 0) return -1;
  if (add_stream_decode_error(module) < 0) return -1;
  if (register_runtime_exit_hook() < 0) return -1;
#if VN_PY_TEST_HOOKS
  if (add_test_hooks(module) < 0) return -1;
#endif
  return 0;
}

int init_core_module(PyObject *module) {
  return guard([&] { return init_core_module_body(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(init_core_module)},
    {0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace velvona::py

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&velvona::py::core_module); }
