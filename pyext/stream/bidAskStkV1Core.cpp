// BidAskSTKv1Core: one BidAskSTKv1 message decoded whole by from_msgpack, for
// comparing the full decoder with the lazy BidAskSTKv1 class.
#include "classes.h"
#include "stream/eagerClass.h"

namespace velvona::py {

namespace {

using Rec = stream::BidAskStkV1Record;

// The attributes in declaration order (10).
PyGetSetDef BidAskSTKv1Core_getset[] = {
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, code),
    VN_EAGER_DATETIME(Rec, BidAskSTKv1Core_spec),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, bid_price),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, bid_volume),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, diff_bid_vol),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, ask_price),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, ask_volume),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, diff_ask_vol),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, suspend),
    VN_EAGER_ATTR(Rec, BidAskSTKv1Core_spec, simtrade),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Called on the class itself, with data given by position or by keyword. The first line of the doc
// text is the signature CPython shows, and the flags must agree with the function that method
// wraps. The null entry ends the table.
PyMethodDef BidAskSTKv1Core_methods[] = {
    {"from_msgpack", method<eager_from_msgpack<Rec, BidAskSTKv1Core_spec, false>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The zero entry ends the slots; without it CPython would read past the array.
PyType_Slot BidAskSTKv1Core_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<eager_code_repr<Rec, BidAskSTKv1Core_spec>>)},
    {0, nullptr},
};

}  // namespace

// Defined after its three tables because it points to them, and outside the unnamed namespace so
// that it is the spec the headers declare. The size and the dealloc must keep naming the same
// object type.
class_spec BidAskSTKv1Core_spec = {
    .name = "BidAskSTKv1Core",
    .doc = "Python wrapper for the BidAskSTKv1 core record, decoded by the standard full decoder, for benchmarking.",
    .basicsize = sizeof(EagerObject<Rec>),
    .dealloc = dealloc<EagerObject<Rec>>,
    .own = {.methods = BidAskSTKv1Core_methods, .getset = BidAskSTKv1Core_getset, .slots = BidAskSTKv1Core_slots},
};

}  // namespace velvona::py
