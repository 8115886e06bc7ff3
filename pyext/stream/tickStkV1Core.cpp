// TickSTKv1Core: one TickSTKv1 message decoded whole by from_msgpack, for
// comparing the full decoder with the lazy TickSTKv1 class.
#include "classes.h"
#include "stream/eagerClass.h"

namespace velvona::py {

namespace {

using Rec = stream::TickStkV1Record;

// The attributes in declaration order (28).
PyGetSetDef TickSTKv1Core_getset[] = {
    VN_EAGER_ATTR(Rec, TickSTKv1Core_spec, code),
    VN_EAGER_DATETIME(Rec, TickSTKv1Core_spec),
    VN_EAGER_STK_TRADE_ATTRS(Rec, TickSTKv1Core_spec),
    VN_EAGER_ATTR(Rec, TickSTKv1Core_spec, suspend),
    VN_EAGER_ATTR(Rec, TickSTKv1Core_spec, simtrade),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The trade attributes come from one macro shared with QuoteSTKv1Core, so editing it changes the
// attributes of both classes. By the counts given, it stands for 24: 28 here less code, datetime,
// suspend and simtrade, and 35 there less its 11 others.
PyMethodDef TickSTKv1Core_methods[] = {
    {"from_msgpack", method<eager_from_msgpack<Rec, TickSTKv1Core_spec, false>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"},
    {"to_dict", method<eager_to_dict<Rec, TickSTKv1Core_spec, TickSTKv1Core_getset>>(), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The same repr template serves the other Core classes, instantiated for this record and spec.
PyType_Slot TickSTKv1Core_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<eager_trade_repr<Rec, TickSTKv1Core_spec>>)},
    {0, nullptr},
};

}  // namespace

// CPython keeps pointers into the method and getset tables, so they must live as long as the type;
// being namespace-scope arrays, they do.
class_spec TickSTKv1Core_spec = {
    .name = "TickSTKv1Core",
    .doc = "Python wrapper for the TickSTKv1 core record, decoded by the standard full decoder, for benchmarking.",
    .basicsize = sizeof(EagerObject<Rec>),
    .dealloc = dealloc<EagerObject<Rec>>,
    .own = {.methods = TickSTKv1Core_methods, .getset = TickSTKv1Core_getset, .slots = TickSTKv1Core_slots},
};

}  // namespace velvona::py
