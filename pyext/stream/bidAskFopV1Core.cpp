// BidAskFOPv1Core: one BidAskFOPv1 message decoded whole by from_msgpack, for
// comparing the full decoder with the lazy BidAskFOPv1 class.
#include "classes.h"
#include "stream/eagerClass.h"

namespace velvona::py {

namespace {

using Rec = stream::BidAskFopV1Record;

// The attributes in declaration order (7).
PyGetSetDef BidAskFOPv1Core_getset[] = {
    VN_EAGER_ATTR(Rec, BidAskFOPv1Core_spec, code),
    VN_EAGER_DATETIME(Rec, BidAskFOPv1Core_spec),
    VN_EAGER_ATTR(Rec, BidAskFOPv1Core_spec, bid_price),
    VN_EAGER_ATTR(Rec, BidAskFOPv1Core_spec, bid_volume),
    VN_EAGER_ATTR(Rec, BidAskFOPv1Core_spec, ask_price),
    VN_EAGER_ATTR(Rec, BidAskFOPv1Core_spec, ask_volume),
    VN_EAGER_ATTR(Rec, BidAskFOPv1Core_spec, simtrade),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_STATIC lets it be called on the class without an instance. The other two flags must match
// the calling convention of the wrapped function. CPython takes the signature shown by help() from
// the text before "--", so a renamed parameter has to be changed there too.
PyMethodDef BidAskFOPv1Core_methods[] = {
    {"from_msgpack", method<eager_from_msgpack<Rec, BidAskFOPv1Core_spec, false>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Instantiated with Rec, the same record type the attributes above read from.
PyType_Slot BidAskFOPv1Core_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<eager_code_repr<Rec, BidAskFOPv1Core_spec>>)},
    {0, nullptr},
};

}  // namespace

// Size and dealloc both name EagerObject<Rec>; changing one alone would release an object under
// the wrong layout.
class_spec BidAskFOPv1Core_spec = {
    .name = "BidAskFOPv1Core",
    .doc = "Python wrapper for the BidAskFOPv1 core record, decoded by the standard full decoder, for benchmarking.",
    .basicsize = sizeof(EagerObject<Rec>),
    .dealloc = dealloc<EagerObject<Rec>>,
    .own = {.methods = BidAskFOPv1Core_methods, .getset = BidAskFOPv1Core_getset, .slots = BidAskFOPv1Core_slots},
};

}  // namespace velvona::py
