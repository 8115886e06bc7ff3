// QuoteSTKv1Core: one QuoteSTKv1 message decoded whole by from_msgpack, for
// comparing the full decoder with the lazy QuoteSTKv1 class.
#include "classes.h"
#include "stream/eagerClass.h"

namespace velvona::py {

namespace {

using Rec = stream::QuoteStkV1Record;

// The attributes in declaration order (35).
PyGetSetDef QuoteSTKv1Core_getset[] = {
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, code),
    VN_EAGER_DATETIME(Rec, QuoteSTKv1Core_spec),
    VN_EAGER_STK_TRADE_ATTRS(Rec, QuoteSTKv1Core_spec),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, bid_price),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, bid_volume),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, diff_bid_vol),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, ask_price),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, ask_volume),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, diff_ask_vol),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, avail_borrowing),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, suspend),
    VN_EAGER_ATTR(Rec, QuoteSTKv1Core_spec, simtrade),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython reads a method table up to the entry with a null name, so new methods go above it.
// METH_STATIC lets from_msgpack be called on the class with no instance. The "\n--\n\n" after each
// signature makes CPython publish that text as __text_signature__ and leaves the docstring proper
// empty. to_dict is instantiated with the getset table itself, so there is no separate key list
// here.
PyMethodDef QuoteSTKv1Core_methods[] = {
    {"from_msgpack", method<eager_from_msgpack<Rec, QuoteSTKv1Core_spec, true>>(),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_msgpack(data)\n--\n\n"},
    {"to_dict", method<eager_to_dict<Rec, QuoteSTKv1Core_spec, QuoteSTKv1Core_getset>>(), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A slot holds a plain void pointer, hence the cast. The zero slot ends the list.
PyType_Slot QuoteSTKv1Core_slots[] = {
    {Py_tp_repr, reinterpret_cast<void *>(entry<eager_trade_repr<Rec, QuoteSTKv1Core_spec>>)},
    {0, nullptr},
};

}  // namespace

// The tables above already name this spec as a template argument, so it needs a declaration before
// its definition here. basicsize and dealloc must name the same object type.
class_spec QuoteSTKv1Core_spec = {
    .name = "QuoteSTKv1Core",
    .doc = "Python wrapper for the QuoteSTKv1 core record, decoded by the standard full decoder, for benchmarking.",
    .basicsize = sizeof(EagerObject<Rec>),
    .dealloc = dealloc<EagerObject<Rec>>,
    .own = {.methods = QuoteSTKv1Core_methods, .getset = QuoteSTKv1Core_getset, .slots = QuoteSTKv1Core_slots},
};

}  // namespace velvona::py
