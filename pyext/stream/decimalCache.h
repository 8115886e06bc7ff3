#pragma once
// decimal.Decimal objects for the stream classes' prices, made cheaply and
// always new. Building a Decimal from its text costs CPython most of a
// price read (its constructor goes through keyword parsing and a text
// parse); copying one it already holds costs a fraction of that, through
// the exact, context-free `copy_abs` and `copy_negate` (no rounding, no
// flags, a new object each time). So the cache keeps, for the magnitudes
// met lately, one Decimal each, and a read hands out a copy of it: the same
// value, the same exponent, the same type as Decimal(text), and a new
// object on every read, as each attribute access must give. The read that
// meets a magnitude first, when its value is not negative, gets the object
// the cache then keeps (Decimal(text) itself, which no read had before);
// every later read gets a copy. A Decimal cannot be changed, so no caller
// can see another's.
//
// Encoding: a direct-mapped table of kSlots slots keyed by the decimal's
// magnitude (its mantissa and scale, the sign apart); each slot holds the
// key and a strong reference to a non-negative Decimal of that magnitude.
// A negative value is the copy_negate of its magnitude's Decimal (a zero
// prints without a sign, so it is never negative). A slot is replaced
// when another magnitude hashes to it. Shared by all stream kinds: a
// stock's tick, book and quote carry the same prices.
//
// Lock held; the table lives for the process.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "velvona/codec/values.h"

namespace velvona::py {

// A new decimal.Decimal equal to Decimal(d's text), or null with the error
// set.
PyObject *cached_decimal_to_py(const codec::Decimal &d);

}  // namespace velvona::py
