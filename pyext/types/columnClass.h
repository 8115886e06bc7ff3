#pragma once
// The machinery of the column-holding reply classes (KBars, Ticks,
// DailyQuotes, Notice, Punish): an object holds its reply's column table
// (velvona/codec/columns.h), the record's bytes as they came and checked,
// and every read of a column attribute converts that column straight from
// the bytes into a new list of the column's length, in one pass. Text
// forms show only the columns' lengths. A class file lists its columns:
//
//   VN_TABLE_COLUMN(PyKBars, KBars_spec, Open)
//   {Py_tp_str, VN_TABLE_LEN_TEXT(PyKBars, KBars_spec, ts)}      "KBars(len=3)"
//   {Py_tp_repr, VN_TABLE_LENGTHS_TEXT(PyKBars, KBars_spec)}     "KBars(ts=[..3], Open=[..3], ...)"
//
// Lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "glue/convert.h"
#include "glue/pyclass.h"
#include "velvona/codec/columns.h"

namespace velvona::py {

template <class R>
using TableObject = cell_object<codec::ColumnTable<R>>;

// Number columns repeat their values (prices sit on a tick grid, bars and
// ticks share them; a bar's volume is a small count): a number equal bit
// for bit to one met lately in the same column is the same object again
// instead of a new one. Ints and floats are immutable, so sharing one
// changes no value a caller can see. The slots borrow their objects from
// the list being filled, which outlives them. The table is direct-mapped
// and, for a long column, large enough for the levels a wandering price
// visits over many bars (a random walk of 1-minute bars of an index future
// comes back to most of its levels within a few thousand bars; 64 slots
// kept only the last few dozen): half the column's length, 64 to 8192
// slots. When the first elements share less than one in eight, the column
// stops looking (its values are unique: times, amounts). It is judged
// after half its table's slots, at least kProbe: a column drawn from a set
// about the table's size (a bar's volume, a count up to a few thousand)
// repeats little until the table has filled, and judged on its first 512
// elements alone it stopped at 5 % shared where the whole column shares
// 95 %.
// The table's slots live for the process and serve one column read at a
// time (the lock is held throughout one, and nothing in it gives the lock
// up): a read takes a new generation, and a slot of an older one is empty,
// so that no read clears or allocates a table of its own.
struct RecentSlot {
  std::uint64_t bits = 0;
  std::uint64_t generation = 0;  // 64 bits: it never comes round again
  PyObject *obj = nullptr;
};
RecentSlot *recent_slots();  // 1 << 13 slots, lock held
std::uint64_t next_recent_generation();

template <class T>
class RecentNumbers {
 public:
  // For a column of n elements.
  void expect(std::size_t n) {
    shift_ = 64 - kMinBits;
    for (std::size_t room = std::size_t{2} << kMinBits; room < n && shift_ > 64 - kMaxBits; room <<= 1) --shift_;
    probe_ = std::max<std::uint32_t>(kProbe, std::uint32_t{1} << (63 - shift_));
  }
  [[gnu::always_inline]] PyObject *get(T v) {
    if (!on_) return to_py(v);
    if (++seen_ == probe_ && shared_ * 8 < probe_) on_ = false;
    if (!slots_) {
      slots_ = recent_slots();
      generation_ = next_recent_generation();
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof v);
    RecentSlot &s = slots_[(bits * 0x9E3779B97F4A7C15ull) >> shift_];
    if (s.generation == generation_ && s.bits == bits) {
      ++shared_;
      Py_INCREF(s.obj);
      return s.obj;
    }
    s.bits = bits;
    s.generation = generation_;
    s.obj = to_py(v);
    return s.obj;
  }

  static constexpr unsigned kMaxBits = 13;

 private:
  static_assert(sizeof(T) <= sizeof(std::uint64_t));
  static constexpr unsigned kMinBits = 6;
  static constexpr std::uint32_t kProbe = 512;
  RecentSlot *slots_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned shift_ = 64 - kMinBits;
  std::uint32_t probe_ = kProbe, seen_ = 0, shared_ = 0;
  bool on_ = true;
};
using RecentFloats = RecentNumbers<double>;

// One element of a column of E (other than the plain numbers, which
// ColumnTable::each_number reads), read at the reader by the same codec
// that checked it, as a new reference. Texts are read in place, without
// the copy the record would make.
template <class E>
struct ColumnElement {
  [[gnu::always_inline]] bool operator()(codec::Reader &r, PyObject *&out) {
    E v{};
    if (!codec::DefaultCodec<E>::read(r, v)) return false;
    out = to_py(v);
    return true;
  }
};
template <>
struct ColumnElement<std::optional<double>> {
  RecentFloats recent;
  [[gnu::always_inline]] bool operator()(codec::Reader &r, PyObject *&out) {
    std::optional<double> v;
    if (!codec::OptionalOf<>::read(r, v)) return false;
    if (!v) {
      out = Py_NewRef(Py_None);
    } else {
      out = recent.get(*v);
    }
    return true;
  }
};
template <>
struct ColumnElement<std::string> {
  [[gnu::always_inline]] bool operator()(codec::Reader &r, PyObject *&out) {
    std::string_view v;
    if (!codec::read_text_view(r, v, "a string")) return false;
    out = to_py(v);
    return true;
  }
};
template <>
struct ColumnElement<std::optional<std::string>> {
  [[gnu::always_inline]] bool operator()(codec::Reader &r, PyObject *&out) {
    std::uint8_t m = 0;
    if (r.peek(m) && m == 0xc0) {
      codec::Head h;
      r.head(h);
      out = Py_NewRef(Py_None);
      return true;
    }
    std::string_view v;
    if (!codec::read_text_view(r, v, "a string")) return false;
    out = to_py(v);
    return true;
  }
};

// Member M's column as a new list. The table was checked when it was read
// and never changes, so an element that no longer reads is a broken build,
// not bad input.
template <auto M>
PyObject *column_list(const codec::ColumnTable<typename codec::member_traits<decltype(M)>::owner> &t) {
  using E = typename codec::member_traits<decltype(M)>::value::value_type;
  constexpr std::size_t k = codec::column_of<M>();
  const Py_ssize_t n = static_cast<Py_ssize_t>(t.count(k));
  PyObject *list = not_null(PyList_New(n));
  Py_ssize_t i = 0;
  bool ok;
  if constexpr (codec::kUniformColumn<E>) {
    RecentNumbers<E> recent;
    recent.expect(static_cast<std::size_t>(n));
    ok = t.template each_number<E>(k, [&](E v) __attribute__((always_inline)) {
      PyList_SET_ITEM(list, i++, recent.get(v));
      return true;
    });
  } else {
    ColumnElement<E> element;
    if constexpr (requires { element.recent; }) element.recent.expect(static_cast<std::size_t>(n));
    ok = t.each(k, [&](codec::Reader &r) __attribute__((always_inline)) {
      PyObject *o = nullptr;
      if (!element(r, o)) return false;
      PyList_SET_ITEM(list, i++, o);
      return true;
    });
  }
  if (!ok || i != n) {
    Py_DECREF(list);
    throw panic("a checked column no longer reads");
  }
  return list;
}

template <class R, class_spec &Spec, auto M>
PyObject *table_column(PyObject *self, void *) {
  self_ref<TableObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  return column_list<M>(me->value);
}

// "{Name}(len={n})", n the length of member M's column.
template <class R, class_spec &Spec, auto M>
PyObject *table_len_text(PyObject *self) {
  self_ref<TableObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  std::string s(Spec.name);
  s += "(len=";
  s += std::to_string(me->value.count(codec::column_of<M>()));
  s += ')';
  return to_py(s);
}

// "{Name}(a=[..n], b=[..m], ...)": every column's length, in field order.
template <class R, class_spec &Spec>
PyObject *table_lengths_text(PyObject *self) {
  self_ref<TableObject<R>> me;
  if (!me.shared(self, Spec)) return nullptr;
  const auto &names = codec::record_desc<R>.names;
  std::string s(Spec.name);
  s += '(';
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) s += ", ";
    s += names[k];
    s += "=[..";
    s += std::to_string(me->value.count(k));
    s += ']';
  }
  s += ')';
  return to_py(s);
}

// Replaces the whole table of an object with exclusive access; false with
// the borrow error set when it is borrowed elsewhere.
template <class R, class_spec &Spec>
bool table_fill(PyObject *obj, codec::ColumnTable<R> &t) {
  self_ref<TableObject<R>> me;
  if (!me.exclusive(obj, Spec)) return false;
  me->value = std::move(t);
  return true;
}

}  // namespace velvona::py

#define VN_TABLE_COLUMN(R, Spec, Field)                                                      \
  PyGetSetDef {                                                                              \
    #Field, ::velvona::py::entry<::velvona::py::table_column<R, Spec, &R::Field>>, nullptr,  \
        nullptr, nullptr                                                                     \
  }
#define VN_TABLE_LEN_TEXT(R, Spec, Field) \
  reinterpret_cast<void *>(::velvona::py::entry<::velvona::py::table_len_text<R, Spec, &R::Field>>)
#define VN_TABLE_LENGTHS_TEXT(R, Spec) \
  reinterpret_cast<void *>(::velvona::py::entry<::velvona::py::table_lengths_text<R, Spec>>)
