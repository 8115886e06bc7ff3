// BidAskFOPv1: one lazily decoded BidAskFOPv1 message; its attributes decode their
// element on first read. Made by from_msgpack and by the stream.
#include "classes.h"
#include "stream/lazyClass.h"

namespace velvona::py {

namespace {

// Binds one stream message kind to a Python class that decodes on demand. kTable ties the parts
// together: the key list, methods, attributes, repr and object layout are all instantiated from
// it, so they must name the same table. kKeys sets what to_dict writes and in which order, while
// the getset table separately sets what can be read as an attribute. The two differ: exchange is
// an attribute but no to_dict key, so a new field has to be considered for both.
constexpr const auto &kTable = stream::kinds::kBidAskFopV1;

// The to_dict keys, in their order (18).
constexpr LazyKey<kTable> kKeys[] = {
    VN_LAZY_KEY(kTable, "code"),
    VN_LAZY_KEY(kTable, "date"),
    VN_LAZY_KEY(kTable, "time"),
    VN_LAZY_KEY_DATETIME(kTable),
    VN_LAZY_KEY(kTable, "bid_vol_sum"),
    VN_LAZY_KEY(kTable, "ask_vol_sum"),
    VN_LAZY_KEY(kTable, "bid_price"),
    VN_LAZY_KEY(kTable, "ask_price"),
    VN_LAZY_KEY(kTable, "bid_volume"),
    VN_LAZY_KEY(kTable, "ask_volume"),
    VN_LAZY_KEY(kTable, "diff_bid_vol"),
    VN_LAZY_KEY(kTable, "diff_ask_vol"),
    VN_LAZY_KEY(kTable, "first_derived_bid_price"),
    VN_LAZY_KEY(kTable, "first_derived_ask_price"),
    VN_LAZY_KEY(kTable, "first_derived_bid_volume"),
    VN_LAZY_KEY(kTable, "first_derived_ask_volume"),
    VN_LAZY_KEY(kTable, "target_kind_price"),
    VN_LAZY_KEY(kTable, "simtrade"),
};

// kKeys is handed over here, so it must be defined first. The null entry CPython needs at the end
// has to come from the macro, as none is written here.
PyMethodDef BidAskFOPv1_methods[] = {VN_LAZY_METHODS(kTable, BidAskFOPv1_spec, kKeys)};

// The attributes in declaration order.
PyGetSetDef BidAskFOPv1_getset[] = {
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "code"),
    VN_LAZY_EXCHANGE(kTable, BidAskFOPv1_spec),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "date"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "time"),
    VN_LAZY_DATETIME(kTable, BidAskFOPv1_spec),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "bid_vol_sum"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "ask_vol_sum"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "bid_price"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "ask_price"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "bid_volume"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "ask_volume"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "diff_bid_vol"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "diff_ask_vol"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "first_derived_bid_price"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "first_derived_ask_price"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "first_derived_bid_volume"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "first_derived_ask_volume"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "target_kind_price"),
    VN_LAZY_ATTR(kTable, BidAskFOPv1_spec, "simtrade"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only repr is set; str() falls to the base type, which for a plain object means this same repr.
PyType_Slot BidAskFOPv1_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<lazy_code_repr<kTable, BidAskFOPv1_spec>>)},
    {0, nullptr},
};

}  // namespace

// basicsize and dealloc must use the same kTable, since LazyPool releases objects of the layout
// stated here.
class_spec BidAskFOPv1_spec = {
    .name = "BidAskFOPv1",
    .doc = "Direct Python wrapper for BidAskFOPv1Optimized with lazy parsing",
    .basicsize = sizeof(LazyObject<kTable>),
    .dealloc = LazyPool<kTable>::dealloc<BidAskFOPv1_spec>,
    .own = {.methods = BidAskFOPv1_methods, .getset = BidAskFOPv1_getset, .slots = BidAskFOPv1_slots},
};

}  // namespace velvona::py
