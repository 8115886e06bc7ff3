// TickFOPv1Core: one TickFOPv1 message decoded whole by from_msgpack, for
// comparing the full decoder with the lazy TickFOPv1 class.
// `underlying_price` is the message's target_kind_price element, the price
// of the underlying; the elements this class does not show are decoded and
// checked all the same.
#include "classes.h"
#include "stream/eagerClass.h"

namespace velvona::py {

namespace {

using Rec = stream::TickFopV1Record;

// The attributes in declaration order (13).
PyGetSetDef TickFOPv1Core_getset[] = {
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, code),
    VN_EAGER_DATETIME(Rec, TickFOPv1Core_spec),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, open),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, close),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, high),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, low),
    VN_EAGER_ATTR_AS(Rec, TickFOPv1Core_spec, underlying_price, target_kind_price),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, avg_price),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, amount),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, volume),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, vol_sum),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, tick_type),
    VN_EAGER_ATTR(Rec, TickFOPv1Core_spec, simtrade),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef TickFOPv1Core_methods[] = {
    {"from_msgpack", method<eager_from_msgpack<Rec, TickFOPv1Core_spec, false>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot TickFOPv1Core_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<eager_trade_repr<Rec, TickFOPv1Core_spec>>)},
    {0, nullptr},
};

}  // namespace

class_spec TickFOPv1Core_spec = {
    .name = "TickFOPv1Core",
    .doc = "Python wrapper for the TickFOPv1 core record, decoded by the standard full decoder, for benchmarking.",
    .basicsize = sizeof(EagerObject<Rec>),
    .dealloc = dealloc<EagerObject<Rec>>,
    .own = {.methods = TickFOPv1Core_methods, .getset = TickFOPv1Core_getset, .slots = TickFOPv1Core_slots},
};

}  // namespace velvona::py
