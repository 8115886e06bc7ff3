#pragma once
// The classes of velvona._core. A class is one .cpp under pyext/ that
// defines its `<Name>_spec` (client/usageOut.cpp is a small example):
//
//   using UsageOutObject = py::cell_object<velvona::UsageOut>;  // mutable
//   PyObject *UsageOut_bytes(PyObject *self, void *) {          // a getter
//     py::self_ref<UsageOutObject> me;
//     if (!me.shared(self, UsageOut_spec)) return nullptr;
//     return py::to_py(me->value.bytes);
//   }
//   PyGetSetDef UsageOut_getset[] = {
//       {"bytes", py::entry<UsageOut_bytes>, nullptr, nullptr, nullptr}, {}};
//   class_spec UsageOut_spec = {.name = "UsageOut", .doc = "",
//       .basicsize = sizeof(UsageOutObject), .dealloc = py::dealloc<UsageOutObject>,
//       .own = {.getset = UsageOut_getset, .slots = UsageOut_slots}};
//
// To publish it, declare the class_spec below and add `&UsageOut_spec` to
// kPublicClasses in module.cpp at its place in the order of __all__.
// The client classes' methods come from the areas' call descriptions
// (client/calls.h): an area's block, `session_block<C>` in
// client/sessionCalls.h, is listed in Velvona_blocks and VelvonaAsync_blocks.
#include "glue/pyclass.h"

namespace velvona::py {

// Public classes: declare `extern class_spec Foo_spec;` here.

// Client classes (client/): their layouts are in client/clientObjects.h.
extern class_spec Velvona_spec;
extern class_spec VelvonaAsync_spec;
extern class_spec UsageOut_spec;
extern class_spec Watchlist_spec;
extern class_spec PyContractBenchmark_spec;
extern class_spec PyBenchmarkResult_spec;

// Trading data types (types/).
extern class_spec Account_spec;
extern class_spec AccountType_spec;
extern class_spec BaseContract_spec;
extern class_spec Exchange_spec;
extern class_spec SecurityType_spec;
extern class_spec TickType_spec;
extern class_spec ChangeType_spec;
extern class_spec TicksQueryType_spec;
extern class_spec ScannerType_spec;
extern class_spec Punish_spec;
extern class_spec Notice_spec;

// Market-data reply classes (types/marketData.cpp).
extern class_spec Snapshot_spec;
extern class_spec Ticks_spec;
extern class_spec KBars_spec;
extern class_spec CreditEnquire_spec;
extern class_spec ShortStockSource_spec;
extern class_spec ScannerItem_spec;
extern class_spec DailyQuotes_spec;
extern class_spec Contract_spec;
extern class_spec Contracts_spec;
extern class_spec ContractCategory_spec;
extern class_spec ContractGroup_spec;
extern class_spec Action_spec;
extern class_spec StockPriceType_spec;
extern class_spec FuturesPriceType_spec;
extern class_spec PriceType_spec;
extern class_spec OrderType_spec;
extern class_spec StockOrderLot_spec;
extern class_spec StockOrderCond_spec;
extern class_spec FuturesOCType_spec;
extern class_spec OrderStatus_spec;
extern class_spec StockOrder_spec;
extern class_spec FuturesOrder_spec;
extern class_spec Trade_spec;
extern class_spec OrderResult_spec;
extern class_spec OrderStatusInfo_spec;
extern class_spec OrderState_spec;
extern class_spec OpType_spec;
extern class_spec MarketType_spec;
extern class_spec CallPut_spec;
extern class_spec ComboBase_spec;
extern class_spec ComboContract_spec;
extern class_spec Deal_spec;
extern class_spec ComboStatus_spec;
extern class_spec ComboTrade_spec;
extern class_spec OrderEventDict_spec;
extern class_spec OperationDict_spec;
extern class_spec EventOrderStatusDict_spec;
extern class_spec StockOrderDetailDict_spec;
extern class_spec FuturesOrderDetailDict_spec;
extern class_spec StockContractDict_spec;
extern class_spec FuturesContractDict_spec;
extern class_spec AccountDict_spec;
extern class_spec DictKeysIter_spec;

// Portfolio result classes (portfolio/).
extern class_spec Settlement_spec;
extern class_spec SettlementLegacy_spec;
extern class_spec AccountBalance_spec;
extern class_spec TradingLimits_spec;
extern class_spec Margin_spec;
extern class_spec StockPosition_spec;
extern class_spec FuturePosition_spec;
extern class_spec StockPositionDetail_spec;
extern class_spec FuturePositionDetail_spec;
extern class_spec StockProfitLoss_spec;
extern class_spec FutureProfitLoss_spec;
extern class_spec StockProfitDetail_spec;
extern class_spec FutureProfitDetail_spec;
extern class_spec ProfitLossTotal_spec;
extern class_spec StockProfitLossSummary_spec;
extern class_spec FutureProfitLossSummary_spec;
extern class_spec ProfitLossSummaryTotal_spec;
extern class_spec Unit_spec;

// Reservation and earmarking result classes (reserve/).
extern class_spec ReserveOrderResp_spec;
extern class_spec EarmarkingOrderResp_spec;
extern class_spec ReserveStockDetail_spec;
extern class_spec EarmarkStockDetail_spec;
extern class_spec ReserveStockSummary_spec;
extern class_spec ReserveStocksDetail_spec;
extern class_spec EarmarkStocksDetail_spec;
extern class_spec ReserveStocksSummary_spec;

// Stream message classes (stream/): lazily and eagerly decoded.
extern class_spec TickSTKv1_spec;
extern class_spec BidAskSTKv1_spec;
extern class_spec TickFOPv1_spec;
extern class_spec BidAskFOPv1_spec;
extern class_spec QuoteSTKv1_spec;
extern class_spec QuoteFOPv1_spec;
extern class_spec TickSTKv1Core_spec;
extern class_spec BidAskSTKv1Core_spec;
extern class_spec TickFOPv1Core_spec;
extern class_spec BidAskFOPv1Core_spec;
extern class_spec QuoteSTKv1Core_spec;
extern class_spec QuoteFOPv1Core_spec;
// Their receivers (stream/receivers.cpp).
extern class_spec TickSTKv1Receiver_spec;
extern class_spec TickFOPv1Receiver_spec;
extern class_spec BidAskSTKv1Receiver_spec;
extern class_spec BidAskFOPv1Receiver_spec;
extern class_spec OrderEventReceiver_spec;

}  // namespace velvona::py
