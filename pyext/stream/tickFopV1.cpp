// TickFOPv1: one lazily decoded TickFOPv1 message; its attributes decode their
// element on first read. Made by from_msgpack and by the stream.
#include "classes.h"
#include "stream/lazyClass.h"

namespace velvona::py {

namespace {

// A reference to an object with static storage can be a template argument, so this one name
// selects the element table for the keys, attributes, object layout and pool below. They must all
// use the same table.
constexpr const auto &kTable = stream::kinds::kTickFopV1;

// The to_dict keys, in their order (21).
constexpr LazyKey<kTable> kKeys[] = {
    VN_LAZY_KEY(kTable, "code"),
    VN_LAZY_KEY(kTable, "date"),
    VN_LAZY_KEY(kTable, "time"),
    VN_LAZY_KEY_DATETIME(kTable),
    VN_LAZY_KEY(kTable, "open"),
    VN_LAZY_KEY(kTable, "target_kind_price"),
    VN_LAZY_KEY(kTable, "avg_price"),
    VN_LAZY_KEY(kTable, "close"),
    VN_LAZY_KEY(kTable, "high"),
    VN_LAZY_KEY(kTable, "low"),
    VN_LAZY_KEY(kTable, "amount"),
    VN_LAZY_KEY(kTable, "amount_sum"),
    VN_LAZY_KEY(kTable, "diff_price"),
    VN_LAZY_KEY(kTable, "diff_rate"),
    VN_LAZY_KEY(kTable, "trade_bid_vol_sum"),
    VN_LAZY_KEY(kTable, "trade_ask_vol_sum"),
    VN_LAZY_KEY(kTable, "volume"),
    VN_LAZY_KEY(kTable, "vol_sum"),
    VN_LAZY_KEY(kTable, "tick_type"),
    VN_LAZY_KEY(kTable, "diff_type"),
    VN_LAZY_KEY(kTable, "simtrade"),
};

// The to_dict keys and the attributes are two separate lists: exchange is an attribute but has no
// key, which makes 22 attributes against 21 keys. A new element that should appear in both must be
// added to both. CPython needs a closing null entry here too, and it has to come from the macro,
// as none is written out.
PyMethodDef TickFOPv1_methods[] = {VN_LAZY_METHODS(kTable, TickFOPv1_spec, kKeys)};

// The attributes in declaration order.
PyGetSetDef TickFOPv1_getset[] = {
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "code"),
    VN_LAZY_EXCHANGE(kTable, TickFOPv1_spec),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "date"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "time"),
    VN_LAZY_DATETIME(kTable, TickFOPv1_spec),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "open"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "target_kind_price"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "avg_price"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "close"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "high"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "low"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "amount"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "amount_sum"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "diff_price"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "diff_rate"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "trade_bid_vol_sum"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "trade_ask_vol_sum"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "volume"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "vol_sum"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "tick_type"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "diff_type"),
    VN_LAZY_ATTR(kTable, TickFOPv1_spec, "simtrade"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The repr is wrapped in entry, as CPython calls it directly through the slot.
PyType_Slot TickFOPv1_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<lazy_trade_repr<kTable, TickFOPv1_spec, false>>)},
    {0, nullptr},
};

}  // namespace

// The receivers make these objects with LazyPool's create, so they must be freed by the pool of
// the same table and not by the plain dealloc the Core classes use. The layout matters outside
// this class as well: the receivers view a new object as a cell_object of the record and index it
// in place. They also read this spec's type pointer, and their short path in try_recv is taken
// only once it is set.
class_spec TickFOPv1_spec = {
    .name = "TickFOPv1",
    .doc = "Direct Python wrapper for TickFOPv1Optimized with lazy parsing",
    .basicsize = sizeof(LazyObject<kTable>),
    .dealloc = LazyPool<kTable>::dealloc<TickFOPv1_spec>,
    .own = {.methods = TickFOPv1_methods, .getset = TickFOPv1_getset, .slots = TickFOPv1_slots},
};

}  // namespace velvona::py
