// QuoteSTKv1: one lazily decoded QuoteSTKv1 message; its attributes decode their
// element on first read. Made by from_msgpack and by the stream.
#include "classes.h"
#include "stream/lazyClass.h"

namespace velvona::py {

namespace {

// Makes the Python class for stock quotes by applying the lazy-class templates to one element
// table. An object starts as an indexed payload, and reading an attribute, calling to_dict or
// taking the repr decodes what it needs into caches that the others reuse. The 38 keys are 5
// leading ones, the 24 that the shared stock trade macro supplies, and 9 for the quote side. The
// attributes are spelled out one by one because their order is different, with avg_price straight
// after open.
constexpr const auto &kTable = stream::kinds::kQuoteStkV1;

// The to_dict keys, in their order (38).
constexpr LazyKey<kTable> kKeys[] = {
    VN_LAZY_KEY(kTable, "code"),
    VN_LAZY_KEY_EXCHANGE(kTable),
    VN_LAZY_KEY(kTable, "date"),
    VN_LAZY_KEY(kTable, "time"),
    VN_LAZY_KEY_DATETIME(kTable),
    VN_LAZY_STK_TRADE_KEYS(kTable),
    VN_LAZY_KEY(kTable, "bid_price"),
    VN_LAZY_KEY(kTable, "bid_volume"),
    VN_LAZY_KEY(kTable, "diff_bid_vol"),
    VN_LAZY_KEY(kTable, "ask_price"),
    VN_LAZY_KEY(kTable, "ask_volume"),
    VN_LAZY_KEY(kTable, "diff_ask_vol"),
    VN_LAZY_KEY(kTable, "avail_borrowing"),
    VN_LAZY_KEY(kTable, "suspend"),
    VN_LAZY_KEY(kTable, "simtrade"),
};

// Errors come in two stages: from_msgpack raises VelvonaValueError when the payload cannot be
// indexed, while an element that fails to decode is reported only when something reads it. One
// such element makes to_dict fail as a whole, though the other attributes can still be read
// singly.
PyMethodDef QuoteSTKv1_methods[] = {VN_LAZY_METHODS(kTable, QuoteSTKv1_spec, kKeys)};

// The attributes in declaration order.
PyGetSetDef QuoteSTKv1_getset[] = {
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "code"),
    VN_LAZY_EXCHANGE(kTable, QuoteSTKv1_spec),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "date"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "time"),
    VN_LAZY_DATETIME(kTable, QuoteSTKv1_spec),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "open"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "avg_price"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "close"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "high"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "low"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "amount"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "amount_sum"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "diff_price"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "volume"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "vol_sum"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "tick_type"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "diff_type"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "diff_rate"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "trade_bid_vol_sum"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "trade_ask_vol_sum"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "trade_bid_cnt"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "trade_ask_cnt"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "closing_oddlot_shares"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "fixed_trade_volume"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "closing_oddlot_close"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "closing_oddlot_amount"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "closing_oddlot_bid_price"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "closing_oddlot_ask_price"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "fixed_trade_amount"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "bid_price"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "ask_price"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "bid_volume"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "ask_volume"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "diff_bid_vol"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "diff_ask_vol"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "avail_borrowing"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "suspend"),
    VN_LAZY_ATTR(kTable, QuoteSTKv1_spec, "simtrade"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With true, high and low are decoded after volume and added at the end, so a bad value in either
// makes the whole repr() fail even when the first five fields were good.
PyType_Slot QuoteSTKv1_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<lazy_trade_repr<kTable, QuoteSTKv1_spec, true>>)},
    {0, nullptr},
};

}  // namespace

// The pool's list records no sizes, so it may hold only objects of this layout; being a template
// on the table, it is separate from the list of any other kind. The release entry compares the
// object's type with this spec's, so the spec given to dealloc must be the one being defined here,
// or objects would go back to the allocator instead of being kept.
class_spec QuoteSTKv1_spec = {
    .name = "QuoteSTKv1",
    .doc = "Python wrapper for QuoteSTKv1Optimized with lazy parsing",
    .basicsize = sizeof(LazyObject<kTable>),
    .dealloc = LazyPool<kTable>::dealloc<QuoteSTKv1_spec>,
    .own = {.methods = QuoteSTKv1_methods, .getset = QuoteSTKv1_getset, .slots = QuoteSTKv1_slots},
};

}  // namespace velvona::py
