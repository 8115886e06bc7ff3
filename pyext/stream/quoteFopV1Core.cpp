// QuoteFOPv1Core: one QuoteFOPv1 message decoded whole by from_msgpack, for
// comparing the full decoder with the lazy QuoteFOPv1 class.
#include "classes.h"
#include "stream/eagerClass.h"

namespace velvona::py {

namespace {

using Rec = stream::QuoteFopV1Record;

// The attributes in declaration order (31).
PyGetSetDef QuoteFOPv1Core_getset[] = {
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, code),
    VN_EAGER_DATETIME(Rec, QuoteFOPv1Core_spec),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, target_kind_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, open),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, close),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, high),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, low),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, avg_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, amount),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, amount_sum),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, diff_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, diff_rate),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, volume),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, vol_sum),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, tick_type),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, diff_type),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, trade_bid_vol_sum),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, trade_ask_vol_sum),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, trade_bid_cnt),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, trade_ask_cnt),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, bid_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, bid_volume),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, diff_bid_vol),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, ask_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, ask_volume),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, diff_ask_vol),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, first_derived_bid_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, first_derived_ask_price),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, first_derived_bid_volume),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, first_derived_ask_volume),
    VN_EAGER_ATTR(Rec, QuoteFOPv1Core_spec, simtrade),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The true makes a refused payload raise the built-in ValueError rather than VelvonaValueError.
// Since to_dict walks the getset table up to its null name, an attribute added there becomes a
// dict key at the same position with no second list to update. The dict thus has 31 keys against
// 34 in the lazy class: exchange, date and time are absent, and only the combined datetime is
// given.
PyMethodDef QuoteFOPv1Core_methods[] = {
    {"from_msgpack", method<eager_from_msgpack<Rec, QuoteFOPv1Core_spec, true>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"},
    {"to_dict", method<eager_to_dict<Rec, QuoteFOPv1Core_spec, QuoteFOPv1Core_getset>>(), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Only stored values are formatted, so no decode error can arise here. The text differs from the
// lazy class's: for 9:00 on 2 January 2024 this one has "datetime=2024-01-02 09:00:00" where the
// other has "date=2024-01-02, time=09:00:00", so the two cannot be compared by repr().
PyType_Slot QuoteFOPv1Core_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<eager_trade_repr<Rec, QuoteFOPv1Core_spec>>)},
    {0, nullptr},
};

}  // namespace

// The name is also the prefix of the repr and is passed to the signature of from_msgpack, so
// changing it changes those too. Objects use the general dealloc, not a LazyPool, and so are not
// kept for reuse. The size, the release entry and the accessors must all name the same Rec,
// because the accessors read the object's memory as an EagerObject of that type.
class_spec QuoteFOPv1Core_spec = {
    .name = "QuoteFOPv1Core",
    .doc = "Python wrapper for the QuoteFOPv1 core record, decoded by the standard full decoder, for benchmarking.",
    .basicsize = sizeof(EagerObject<Rec>),
    .dealloc = dealloc<EagerObject<Rec>>,
    .own = {.methods = QuoteFOPv1Core_methods, .getset = QuoteFOPv1Core_getset, .slots = QuoteFOPv1Core_slots},
};

}  // namespace velvona::py
