// QuoteFOPv1: one lazily decoded QuoteFOPv1 message; its attributes decode their
// element on first read. Made by from_msgpack and by the stream.
#include "classes.h"
#include "stream/lazyClass.h"

namespace velvona::py {

namespace {

// Binds the lazy-class templates to one element table and assembles the Python type from it. The
// stream or from_msgpack builds a LazyRecord inside an object from LazyPool; each attribute,
// to_dict key and repr field then asks that record for its element by an index computed at compile
// time from the name. All three share the record's caches, so a value decoded by one is found by
// the others. As a template argument the reference stands for the table itself, so LazyObject and
// LazyPool named through it here are the same types as those named through kQuoteFopV1 elsewhere.
constexpr const auto &kTable = stream::kinds::kQuoteFopV1;

// The to_dict keys, in their order (34).
constexpr LazyKey<kTable> kKeys[] = {
    VN_LAZY_KEY(kTable, "code"),
    VN_LAZY_KEY_EXCHANGE(kTable),
    VN_LAZY_KEY(kTable, "date"),
    VN_LAZY_KEY(kTable, "time"),
    VN_LAZY_KEY_DATETIME(kTable),
    VN_LAZY_KEY(kTable, "target_kind_price"),
    VN_LAZY_KEY(kTable, "open"),
    VN_LAZY_KEY(kTable, "close"),
    VN_LAZY_KEY(kTable, "high"),
    VN_LAZY_KEY(kTable, "low"),
    VN_LAZY_KEY(kTable, "avg_price"),
    VN_LAZY_KEY(kTable, "amount"),
    VN_LAZY_KEY(kTable, "amount_sum"),
    VN_LAZY_KEY(kTable, "diff_price"),
    VN_LAZY_KEY(kTable, "diff_rate"),
    VN_LAZY_KEY(kTable, "volume"),
    VN_LAZY_KEY(kTable, "vol_sum"),
    VN_LAZY_KEY(kTable, "tick_type"),
    VN_LAZY_KEY(kTable, "diff_type"),
    VN_LAZY_KEY(kTable, "trade_bid_vol_sum"),
    VN_LAZY_KEY(kTable, "trade_ask_vol_sum"),
    VN_LAZY_KEY(kTable, "trade_bid_cnt"),
    VN_LAZY_KEY(kTable, "trade_ask_cnt"),
    VN_LAZY_KEY(kTable, "bid_price"),
    VN_LAZY_KEY(kTable, "bid_volume"),
    VN_LAZY_KEY(kTable, "diff_bid_vol"),
    VN_LAZY_KEY(kTable, "ask_price"),
    VN_LAZY_KEY(kTable, "ask_volume"),
    VN_LAZY_KEY(kTable, "diff_ask_vol"),
    VN_LAZY_KEY(kTable, "first_derived_bid_price"),
    VN_LAZY_KEY(kTable, "first_derived_ask_price"),
    VN_LAZY_KEY(kTable, "first_derived_bid_volume"),
    VN_LAZY_KEY(kTable, "first_derived_ask_volume"),
    VN_LAZY_KEY(kTable, "simtrade"),
};

// The macro also supplies the closing null entry, so a method added after it would not be seen.
// Keys come out in kKeys order, which differs from the attribute order below: avg_price is the
// 11th key but the 8th attribute. A new element therefore has to be entered in both lists.
PyMethodDef QuoteFOPv1_methods[] = {VN_LAZY_METHODS(kTable, QuoteFOPv1_spec, kKeys)};

// The attributes in declaration order.
PyGetSetDef QuoteFOPv1_getset[] = {
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "code"),
    VN_LAZY_EXCHANGE(kTable, QuoteFOPv1_spec),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "date"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "time"),
    VN_LAZY_DATETIME(kTable, QuoteFOPv1_spec),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "target_kind_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "open"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "avg_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "close"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "high"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "low"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "amount"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "amount_sum"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "diff_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "diff_rate"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "volume"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "vol_sum"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "tick_type"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "diff_type"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "trade_bid_vol_sum"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "trade_ask_vol_sum"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "trade_bid_cnt"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "trade_ask_cnt"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "bid_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "ask_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "bid_volume"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "ask_volume"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "diff_bid_vol"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "diff_ask_vol"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "first_derived_bid_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "first_derived_ask_price"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "first_derived_bid_volume"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "first_derived_ask_volume"),
    VN_LAZY_ATTR(kTable, QuoteFOPv1_spec, "simtrade"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With false, high and low are neither shown nor decoded, so a bad value in them cannot make
// repr() fail. A bad date, time, code, close or volume still raises the decode error instead of
// giving partial text.
PyType_Slot QuoteFOPv1_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<lazy_trade_repr<kTable, QuoteFOPv1_spec, false>>)},
    {0, nullptr},
};

}  // namespace

// Defined outside the unnamed namespace because other sources use it too, while the tables above
// take it as a template argument before this point. The basicsize has to equal the size LazyPool
// allocates, since the pool hands out its own memory without asking the type. The release entry
// must be the pool's for objects to be reused: with 1024 already kept, the next one released goes
// to tp_free.
class_spec QuoteFOPv1_spec = {
    .name = "QuoteFOPv1",
    .doc = "Python wrapper for QuoteFOPv1Optimized with lazy parsing",
    .basicsize = sizeof(LazyObject<kTable>),
    .dealloc = LazyPool<kTable>::dealloc<QuoteFOPv1_spec>,
    .own = {.methods = QuoteFOPv1_methods, .getset = QuoteFOPv1_getset, .slots = QuoteFOPv1_slots},
};

}  // namespace velvona::py
