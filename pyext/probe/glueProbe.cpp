// _GlueProbe and _GlueProbeEnum: small private classes that exercise the
// glue from the tests (argument matching, conversions, borrowing, panics,
// deferred releases, class attributes). Not in __all__.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "classes.h"
#include "probe/probes.h"
#include "glue/args.h"
#include "glue/closure.h"
#include "glue/convert.h"
#include "glue/gil.h"
#include "glue/pyclass.h"
#include "errors/exceptions.h"

namespace velvona::py {

namespace {

// Lets Python drive the glue and see what came of it: matched arguments, converted values,
// borrows, panics and late releases. A typical method has signature::match fill an array of slots,
// turns them into C++ values with arg, takes a shared or exclusive borrow through self_ref, and
// returns a new object, or null on failure. The borrow lasts as long as the self_ref, and its
// state sits in the object's borrow_flag, which borrow_word exposes. Two further classes cover
// class attributes, one whose attributes are its own instances and one whose attribute cannot be
// made.
struct GlueProbeValue {
  bool repr_panics = false;
  std::int64_t counter = 0;
};
using GlueProbeObject = cell_object<GlueProbeValue>;

// --- constructor

constexpr char kNewDoc[] = "_GlueProbe(repr_panics=False)\n--\n\n";
// The parameter list comes from the doc text, so editing that text also changes which calls match
// and which slot a parameter lands in.
const signature GlueProbe_new_sig("_GlueProbe", kNewDoc);

PyObject *GlueProbe_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  PyObject *a[1];
  if (!GlueProbe_new_sig.match(args, kwargs, a)) return nullptr;
  GlueProbeValue v;
  if (!arg(a[0], "repr_panics", v.repr_panics)) return nullptr;
  return alloc<GlueProbeObject>(type, v);
}

// --- argument matching: each method hands back what it matched

constexpr char kTakeDoc[] =
    "take($self, key, secret_key, subscribe_trade=True, timeout=5000)\n--\n\n";
const signature GlueProbe_take_sig("_GlueProbe", kTakeDoc);

PyObject *GlueProbe_take_impl(const std::string &key, const std::string &secret, bool subscribe,
                              std::uint32_t timeout) {
  // N hands over the new references made by to_py, where O would add one and leak. A null among
  // them makes the whole call return null.
  return Py_BuildValue("(NNNN)", to_py(key), to_py(secret), to_py(subscribe), to_py(timeout));
}

PyObject *GlueProbe_take(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  PyObject *a[4];
  if (!GlueProbe_take_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<GlueProbeObject> me;
  // The borrow comes after the match, so a call with wrong arguments fails on those even when the
  // probe could not be borrowed.
  if (!me.shared(self, GlueProbe_spec)) return nullptr;
  std::string key, secret;
  // These starting values repeat the defaults in kTakeDoc, so the two have to be changed together.
  bool subscribe = true;
  std::uint32_t timeout = 5000;
  if (!arg(a[0], "key", key) || !arg(a[1], "secret_key", secret) ||
      !arg(a[2], "subscribe_trade", subscribe) || !arg_or_default(a[3], "timeout", timeout)) {
    return nullptr;
  }
  return GlueProbe_take_impl(key, secret, subscribe, timeout);
}

constexpr char kKwonlyDoc[] = "kwonly($self, account=None, *, trade=None, timeout=5000)\n--\n\n";
const signature GlueProbe_kwonly_sig("_GlueProbe", kKwonlyDoc);

// Returns the raw slots in parameter order without converting them or borrowing self. For kwonly,
// a call with (1, trade=2) gives (1, 2, Ellipsis): the omitted timeout shows as absent, not as
// 5000.
PyObject *matched_tuple(const signature &sig, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  // Room for eight slots; a signature passed here must not have more parameters. The largest one
  // used now has four.
  PyObject *a[8];
  if (!sig.match(args, nargs, kwnames, a)) return nullptr;
  PyObject *t = not_null(PyTuple_New(static_cast<Py_ssize_t>(sig.size())));
  for (std::size_t i = 0; i < sig.size(); ++i) {
    PyObject *v = a[i] ? a[i] : Py_Ellipsis;  // Ellipsis marks "absent"
    // The slots hold borrowed references and PyTuple_SET_ITEM takes one over, so a reference has
    // to be added first, for Ellipsis too.
    Py_INCREF(v);
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), v);
  }
  return t;
}

PyObject *GlueProbe_kwonly(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
  return matched_tuple(GlueProbe_kwonly_sig, args, nargs, kwnames);
}

constexpr char kPosonlyDoc[] = "posonly($self, a, b, /, c=None)\n--\n\n";
const signature GlueProbe_posonly_sig("_GlueProbe", kPosonlyDoc);
PyObject *GlueProbe_posonly(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
  return matched_tuple(GlueProbe_posonly_sig, args, nargs, kwnames);
}

// when and where follow the star without a default, so they are required and must be named:
// required_kw(1, when=2, where=3) gives (1, 2, 3, Ellipsis).
constexpr char kRequiredKwDoc[] = "required_kw($self, first, *, when, where, how=None)\n--\n\n";
const signature GlueProbe_required_kw_sig("_GlueProbe", kRequiredKwDoc);
PyObject *GlueProbe_required_kw(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
  return matched_tuple(GlueProbe_required_kw_sig, args, nargs, kwnames);
}

constexpr char kThreeDoc[] = "three($self, a, b, c)\n--\n\n";
const signature GlueProbe_three_sig("_GlueProbe", kThreeDoc);
PyObject *GlueProbe_three(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
  return matched_tuple(GlueProbe_three_sig, args, nargs, kwnames);
}

// An object argument of a module class: checked and borrowed like a
// receiver, its failure worded with the parameter's name.
constexpr char kPeerDoc[] = "peer($self, other)\n--\n\n";
const signature GlueProbe_peer_sig("_GlueProbe", kPeerDoc);
PyObject *GlueProbe_peer(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  PyObject *a[1];
  if (!GlueProbe_peer_sig.match(args, nargs, kwnames, a)) return nullptr;
  self_ref<GlueProbeObject> other;
  if (!other.shared(a[0], GlueProbe_spec)) {
    reword_argument_error("other");
    return nullptr;
  }
  return to_py(other->value.counter);
}

// --- conversions of the built-in parameter types

constexpr char kConvertDoc[] =
    "convert($self, text=None, flag=None, i32=None, u32=None, i64=None, u64=None, "
    "f64=None)\n--\n\n";
const signature GlueProbe_convert_sig("_GlueProbe", kConvertDoc);

// Sends the values into their C++ types and back. The integer widths differ: 2147483648 is one
// past the largest int32_t but fits uint32_t. The optionals keep "no value" apart from 0, False or
// an empty text.
PyObject *GlueProbe_convert(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
  PyObject *a[7];
  if (!GlueProbe_convert_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::int32_t> i32;
  std::optional<std::uint32_t> u32;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<double> f64;
  if (!arg(a[0], "text", text) || !arg(a[1], "flag", flag) || !arg(a[2], "i32", i32) ||
      !arg(a[3], "u32", u32) || !arg(a[4], "i64", i64) || !arg(a[5], "u64", u64) ||
      !arg(a[6], "f64", f64)) {
    return nullptr;
  }
  return Py_BuildValue("(NNNNNNN)", to_py(text), to_py(flag), to_py(i32), to_py(u32), to_py(i64),
                       to_py(u64), to_py(f64));
}

PyObject *GlueProbe_nothing(PyObject *self, PyObject *) { Py_RETURN_NONE; }

// --- borrowing

constexpr char kHoldDoc[] = "hold($self, mode, fn)\n--\n\nCall fn() while holding a borrow.";
const signature GlueProbe_hold_sig("_GlueProbe", kHoldDoc);

// The borrow lands in the caller's me and so outlives this helper. The mode must match exactly;
// other text raises ValueError and takes no borrow.
bool take(self_ref<GlueProbeObject> &me, PyObject *self, const std::string &mode) {
  if (mode == "exclusive") return me.exclusive(self, GlueProbe_spec);
  if (mode == "shared") return me.shared(self, GlueProbe_spec);
  PyErr_SetString(PyExc_ValueError, "mode is 'shared' or 'exclusive'");
  return false;
}

PyObject *GlueProbe_hold(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  PyObject *a[2];
  if (!GlueProbe_hold_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::string mode;
  if (!arg(a[0], "mode", mode)) return nullptr;
  self_ref<GlueProbeObject> me;
  if (!take(me, self, mode)) return nullptr;
  // me is destroyed after the call has finished, so fn runs wholly under the borrow. If fn calls
  // bump on the same probe, that asks for an exclusive borrow while this one is held.
  return checked(PyObject_CallNoArgs(a[1]));
}

constexpr char kHoldReleasedDoc[] =
    "hold_released($self, mode, seconds)\n--\n\n"
    "Hold a borrow for `seconds` with the interpreter lock released.";
const signature GlueProbe_hold_released_sig("_GlueProbe", kHoldReleasedDoc);

PyObject *GlueProbe_hold_released(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) {
  PyObject *a[2];
  if (!GlueProbe_hold_released_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::string mode;
  double seconds = 0;
  if (!arg(a[0], "mode", mode) || !arg(a[1], "seconds", seconds)) return nullptr;
  self_ref<GlueProbeObject> me;
  if (!take(me, self, mode)) return nullptr;
  {
    // The inner block ends nogil before me, so the lock is held again when the borrow is given
    // back and None is returned. Meanwhile other threads can run Python and meet the borrow.
    // Fractions count: 0.25 sleeps a quarter of a second.
    gil_released nogil;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  Py_RETURN_NONE;
}

PyObject *GlueProbe_bump(PyObject *self, PyObject *) {
  self_ref<GlueProbeObject> me;
  if (!me.exclusive(self, GlueProbe_spec)) return nullptr;
  // The increment comes first, so a new probe's first bump returns 1. This write is why the borrow
  // is exclusive.
  return to_py(++me->value.counter);
}

PyObject *GlueProbe_counter(PyObject *self, void *) {
  self_ref<GlueProbeObject> me;
  if (!me.shared(self, GlueProbe_spec)) return nullptr;
  return to_py(me->value.counter);
}

// Reads the flag without self_ref, since a borrow taken to look at it would change the number. The
// cast relies on the getter descriptor, which accepts only instances of its type.
PyObject *GlueProbe_borrow_word(PyObject *self, void *) {
  return to_py(static_cast<std::int64_t>(
      reinterpret_cast<GlueProbeObject *>(self)->borrow_flag.load()));
}

// --- panics

constexpr char kPanicDoc[] = "panic($self, text)\n--\n\n";
const signature GlueProbe_panic_sig("_GlueProbe", kPanicDoc);

// Throws with an exclusive borrow live, so one that was not given back would show in borrow_word
// afterwards. The interpreter's C frames cannot carry a C++ exception, so the method wrapper in
// the table below has to catch it.
PyObject *GlueProbe_panic(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
  PyObject *a[1];
  if (!GlueProbe_panic_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::string text;
  if (!arg(a[0], "text", text)) return nullptr;
  self_ref<GlueProbeObject> me;
  if (!me.exclusive(self, GlueProbe_spec)) return nullptr;
  // The borrow must be given back while the panic unwinds.
  throw std::runtime_error(text);
}

constexpr char kCallDoc[] = "call($self, fn)\n--\n\n";
const signature GlueProbe_call_sig("_GlueProbe", kCallDoc);

// Unlike hold it takes no borrow, so fn may itself borrow the probe. p.call(lambda: p.panic("x"))
// brings a panic's Python exception back through a second native frame.
PyObject *GlueProbe_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
  PyObject *a[1];
  if (!GlueProbe_call_sig.match(args, nargs, kwnames, a)) return nullptr;
  return checked(PyObject_CallNoArgs(a[0]));
}

PyObject *GlueProbe_repr(PyObject *self) {
  self_ref<GlueProbeObject> me;
  if (!me.shared(self, GlueProbe_spec)) return nullptr;
  // Thrown after the borrow, so this unwinds through a shared one, where GlueProbe_panic unwinds
  // through an exclusive one.
  if (me->value.repr_panics) throw panic("repr of the probe failed");
  return PyUnicode_FromFormat("_GlueProbe(counter=%lld)",
                              static_cast<long long>(me->value.counter));
}

// --- deferred release

constexpr char kDropElsewhereDoc[] =
    "drop_elsewhere($self, obj)\n--\n\n"
    "Drop a new reference to obj on a thread without the interpreter lock.";
const signature GlueProbe_drop_elsewhere_sig("_GlueProbe", kDropElsewhereDoc);

PyObject *GlueProbe_drop_elsewhere(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
  PyObject *a[1];
  if (!GlueProbe_drop_elsewhere_sig.match(args, nargs, kwnames, a)) return nullptr;
  ref held = ref::borrow(a[0]);
  // The move leaves the worker with the reference, and assigning an empty ref drops it inside the
  // thread body, not when the closure is destroyed.
  std::thread worker([r = std::move(held)]() mutable { r = ref(); });
  {
    // Joining with the lock held could deadlock if the drop waited for it, so the lock is let go
    // until the worker has ended.
    gil_released nogil;
    worker.join();
  }
  Py_RETURN_NONE;
}

// --- sequences and closures

constexpr char kSeqDoc[] = "seq($self, items)\n--\n\n";
const signature GlueProbe_seq_sig("_GlueProbe", kSeqDoc);

PyObject *GlueProbe_seq(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  PyObject *a[1];
  if (!GlueProbe_seq_sig.match(args, nargs, kwnames, a)) return nullptr;
  std::vector<std::int64_t> items;
  const auto item = [](PyObject *o, std::int64_t &v) {
    // Rejects non-integers before from_py can try to convert them. bool is a subclass of int, so
    // True passes this check.
    if (!PyLong_Check(o)) {
      PyErr_SetString(exception_type(ExceptionKind::VelvonaTypeError), "expected int");
      return false;
    }
    return from_py(o, v);
  };
  // Whatever fails, the container or one item, is reported under the parameter's name. On success
  // the caller gets a new list built from the C++ values, not the object passed in.
  if (!extract_vec(a[0], items, item)) {
    reword_argument_error("items");
    return nullptr;
  }
  return list_of(items);
}

constexpr char kClosureDoc[] = "closure($self, tag)\n--\n\n";
const signature GlueProbe_closure_sig("_GlueProbe", kClosureDoc);

// The closure keeps the probe and the tag alive and returns
// (tag, args, kwargs) when called.
PyObject *GlueProbe_closure(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) {
  PyObject *a[1];
  if (!GlueProbe_closure_sig.match(args, nargs, kwnames, a)) return nullptr;
  // Held through shared_ptr, so copies of the lambda share one reference to the probe and one to
  // the tag. owner is not used in the body; capturing it is what keeps the probe alive.
  auto owner = std::make_shared<ref>(ref::borrow(self));
  auto tag = std::make_shared<ref>(ref::borrow(a[0]));
  return make_closure("probe_closure", [owner, tag](PyObject *cargs, PyObject *ckw) -> PyObject * {
    // O adds references, so the closure keeps its tag and can be called again. closure("t")(1,
    // x=2) gives ("t", (1,), {"x": 2}); without keywords ckw is null and the last item is None.
    return Py_BuildValue("(OOO)", tag->get(), cargs, ckw ? ckw : Py_None);
  });
}

// The flags decide how the interpreter calls a function, so they must fit its parameters:
// METH_NOARGS for those taking just self and an unused pointer, the fastcall pair for the rest.
// The null entry ends the table.
PyMethodDef GlueProbe_methods[] = {
    {"seq", method<GlueProbe_seq>(), METH_FASTCALL | METH_KEYWORDS, kSeqDoc},
    {"closure", method<GlueProbe_closure>(), METH_FASTCALL | METH_KEYWORDS, kClosureDoc},
    {"take", method<GlueProbe_take>(), METH_FASTCALL | METH_KEYWORDS, kTakeDoc},
    {"kwonly", method<GlueProbe_kwonly>(), METH_FASTCALL | METH_KEYWORDS, kKwonlyDoc},
    {"posonly", method<GlueProbe_posonly>(), METH_FASTCALL | METH_KEYWORDS, kPosonlyDoc},
    {"required_kw", method<GlueProbe_required_kw>(), METH_FASTCALL | METH_KEYWORDS,
     kRequiredKwDoc},
    {"three", method<GlueProbe_three>(), METH_FASTCALL | METH_KEYWORDS, kThreeDoc},
    {"peer", method<GlueProbe_peer>(), METH_FASTCALL | METH_KEYWORDS, kPeerDoc},
    {"convert", method<GlueProbe_convert>(), METH_FASTCALL | METH_KEYWORDS, kConvertDoc},
    {"nothing", method<GlueProbe_nothing>(), METH_NOARGS, "nothing($self)\n--\n\n"},
    {"hold", method<GlueProbe_hold>(), METH_FASTCALL | METH_KEYWORDS, kHoldDoc},
    {"hold_released", method<GlueProbe_hold_released>(), METH_FASTCALL | METH_KEYWORDS,
     kHoldReleasedDoc},
    {"bump", method<GlueProbe_bump>(), METH_NOARGS, "bump($self)\n--\n\n"},
    {"panic", method<GlueProbe_panic>(), METH_FASTCALL | METH_KEYWORDS, kPanicDoc},
    {"call", method<GlueProbe_call>(), METH_FASTCALL | METH_KEYWORDS, kCallDoc},
    {"drop_elsewhere", method<GlueProbe_drop_elsewhere>(), METH_FASTCALL | METH_KEYWORDS,
     kDropElsewhereDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GlueProbe_getset[] = {
    {"counter", entry<GlueProbe_counter>, nullptr, nullptr, nullptr},
    {"borrow_word", entry<GlueProbe_borrow_word>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot GlueProbe_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(entry<GlueProbe_new>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<GlueProbe_repr>)},
    {0, nullptr},
};

// --- _GlueProbeEnum: no constructor; its variants are class attributes
// that are objects of the class itself.

using GlueProbeEnumObject = frozen_object<std::int32_t>;

// Reads the value without a borrow, as nothing here writes it after creation.
PyObject *GlueProbeEnum_value(PyObject *self, void *) {
  return to_py(reinterpret_cast<GlueProbeEnumObject *>(self)->value);
}

PyObject *GlueProbeEnum_make_a() { return create<GlueProbeEnumObject>(GlueProbeEnum_spec, 0); }
PyObject *GlueProbeEnum_make_b() { return create<GlueProbeEnumObject>(GlueProbeEnum_spec, 1); }

PyGetSetDef GlueProbeEnum_getset[] = {
    {"value", entry<GlueProbeEnum_value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Holds functions rather than objects, because the variants cannot be made before their class
// exists. A wraps 0 and B wraps 1.
const class_attr GlueProbeEnum_attrs[] = {
    {"A", GlueProbeEnum_make_a},
    {"B", GlueProbeEnum_make_b},
    {nullptr, nullptr},
};

// --- a class whose build fails: its class attribute cannot be made

PyObject *GlueProbeBroken_make() {
  // Null with an exception set is the usual C API failure, which the class build has to pass on.
  PyErr_SetString(PyExc_ValueError, "no variant today");
  return nullptr;
}
const class_attr GlueProbeBroken_attrs[] = {{"X", GlueProbeBroken_make}, {nullptr, nullptr}};

class_spec GlueProbeBroken_spec = {
    .name = "_GlueProbeBroken",
    .doc = "",
    .basicsize = sizeof(GlueProbeEnumObject),
    .dealloc = dealloc<GlueProbeEnumObject>,
    .own = {.class_attrs = GlueProbeBroken_attrs},
};

}  // namespace

// Test hook: builds _GlueProbeBroken and raises the build's error.
PyObject *build_broken_probe(PyObject *, PyObject *) {
  if (build_type(GlueProbeBroken_spec)) Py_RETURN_NONE;
  return nullptr;
}

// basicsize and dealloc must name the same object type that GlueProbe_new passes to alloc, or size
// and cleanup no longer fit the instances.
class_spec GlueProbe_spec = {
    .name = "_GlueProbe",
    .doc = kNewDoc,
    .basicsize = sizeof(GlueProbeObject),
    .dealloc = dealloc<GlueProbeObject>,
    .own = {.methods = GlueProbe_methods, .getset = GlueProbe_getset, .slots = GlueProbe_slots},
};

class_spec GlueProbeEnum_spec = {
    .name = "_GlueProbeEnum",
    .doc = "",
    .basicsize = sizeof(GlueProbeEnumObject),
    .dealloc = dealloc<GlueProbeEnumObject>,
    .own = {.getset = GlueProbeEnum_getset, .class_attrs = GlueProbeEnum_attrs},
};

}  // namespace velvona::py
