// BidAskSTKv1: one lazily decoded BidAskSTKv1 message; its attributes decode their
// element on first read. Made by from_msgpack and by the stream.
#include "classes.h"
#include "stream/lazyClass.h"

namespace velvona::py {

namespace {

// Describes the stock bid/ask message to Python as a class decoded on demand. Everything below is
// instantiated from kTable, so the keys, attributes, repr and object size stay consistent only
// while they share it. to_dict follows kKeys, and attribute access follows the getset table, which
// also offers exchange. Adding a field to one list does not add it to the other.
constexpr const auto &kTable = stream::kinds::kBidAskStkV1;

// The to_dict keys, in their order (12).
constexpr LazyKey<kTable> kKeys[] = {
    VN_LAZY_KEY(kTable, "code"),
    VN_LAZY_KEY(kTable, "date"),
    VN_LAZY_KEY(kTable, "time"),
    VN_LAZY_KEY_DATETIME(kTable),
    VN_LAZY_KEY(kTable, "bid_price"),
    VN_LAZY_KEY(kTable, "ask_price"),
    VN_LAZY_KEY(kTable, "bid_volume"),
    VN_LAZY_KEY(kTable, "ask_volume"),
    VN_LAZY_KEY(kTable, "diff_bid_vol"),
    VN_LAZY_KEY(kTable, "diff_ask_vol"),
    VN_LAZY_KEY(kTable, "suspend"),
    VN_LAZY_KEY(kTable, "simtrade"),
};

// The single macro fills the whole table, including the end entry, and passes kKeys on for
// to_dict.
PyMethodDef BidAskSTKv1_methods[] = {VN_LAZY_METHODS(kTable, BidAskSTKv1_spec, kKeys)};

// The attributes in declaration order.
PyGetSetDef BidAskSTKv1_getset[] = {
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "code"),
    VN_LAZY_EXCHANGE(kTable, BidAskSTKv1_spec),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "date"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "time"),
    VN_LAZY_DATETIME(kTable, BidAskSTKv1_spec),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "bid_price"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "ask_price"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "bid_volume"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "ask_volume"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "diff_bid_vol"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "diff_ask_vol"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "suspend"),
    VN_LAZY_ATTR(kTable, BidAskSTKv1_spec, "simtrade"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The spec is a template argument here although it is defined further down, so its declaration
// must come from a header.
PyType_Slot BidAskSTKv1_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<lazy_code_repr<kTable, BidAskSTKv1_spec>>)},
    {0, nullptr},
};

}  // namespace

// Objects are released through the pool for this kTable, so the size must be that of LazyObject
// for the same table.
class_spec BidAskSTKv1_spec = {
    .name = "BidAskSTKv1",
    .doc = "Direct Python wrapper for BidAskSTKv1Optimized with lazy parsing",
    .basicsize = sizeof(LazyObject<kTable>),
    .dealloc = LazyPool<kTable>::dealloc<BidAskSTKv1_spec>,
    .own = {.methods = BidAskSTKv1_methods, .getset = BidAskSTKv1_getset, .slots = BidAskSTKv1_slots},
};

}  // namespace velvona::py
