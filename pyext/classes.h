#pragma once
// The classes of velvona._core. A class is one .cpp under pyext/ that
// defines its `<Name>_spec` (probe/glueProbe.cpp is a complete example):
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
// Blocks that other areas add to a class (the client classes have one per
// area) are `extern const py::method_block Velvona_orders_block;` here and
// listed in that class's spec: `.blocks = Velvona_blocks`.
#include "glue/pyclass.h"

namespace velvona::py {

// Private classes for the tests of the glue (not in __all__).
extern class_spec GlueProbe_spec;
extern class_spec GlueProbeEnum_spec;

// Public classes: declare `extern class_spec Foo_spec;` here.

// Client classes (client/): their layouts are in client/clientObjects.h.
extern class_spec Velvona_spec;
extern class_spec VelvonaAsync_spec;
extern class_spec UsageOut_spec;
// Private: stand-in sessions for the tests of the client classes.
extern class_spec ClientProbe_spec;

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
extern class_spec Unit_spec;
// Private: builds the result classes from plain values for the tests.
extern class_spec TypesProbe_spec;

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

}  // namespace velvona::py
