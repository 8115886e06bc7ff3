// The twenty value-enum classes, driven by one table, and AccountType.
//
// A value-enum object is a frozen byte: its variant index. The class
// attributes (one per variant) are made when the class is built and kept
// on the class; every other enum object is made anew. Equality is by
// variant against the same class, by value text against a str; the hash
// is BLAKE3 over the value text (or over the index byte for the classes
// marked so), first 8 bytes little-endian with bit 63 cleared, so it is
// the same in every process and never -1.
#include "types/enums.h"

#include <array>
#include <utility>

#include "classes.h"
#include "errors/exceptions.h"
#include "glue/args.h"
#include "glue/convert.h"
#include "glue/pyclass.h"
#include "velvona/blake3.h"

namespace velvona::py {

namespace {

using EnumObject = frozen_object<std::uint8_t>;

// One row describes one class. `names` and `values` run in parallel: the byte stored in an object
// indexes both, and `count` is the limit for either.
struct enum_row {
  const char *cls;
  const char *doc;                 // "SecurityType(value)\n--\n\n"
  const char *const *names;        // class attribute names, in index order
  const std::string_view *values;  // value texts, in index order
  std::uint8_t count;
  bool hash_index;         // hash the index byte instead of the value text
  bool names_match;        // OrderState: names are accepted and compared too
  std::string_view alias;  // one more accepted text ("NewPosition")
  // Read only when `alias` is not empty; the rows without an alias pass 0 as a filler.
  std::uint8_t alias_index;
};

// Expands one list into two arrays, so for these classes the attribute name and the value text of
// a variant are the same string.
#define VN_NAMES_(Cls, ...)                              \
  constexpr const char *k##Cls##Names[] = {__VA_ARGS__}; \
  constexpr std::string_view k##Cls##Values[] = {__VA_ARGS__};
// The position in each list is the variant index. Moving an entry changes the byte its objects
// hold, and also its hash in the classes that hash the index.
VN_NAMES_(SecurityType, "IND", "STK", "FUT", "OPT")
VN_NAMES_(Exchange, "TSE", "OTC", "OES", "TAIFEX", "TIM")
VN_NAMES_(ScannerType, "ChangePercentRank", "ChangePriceRank", "DayRangeRank", "VolumeRank",
          "AmountRank", "TickCountRank")
VN_NAMES_(TicksQueryType, "AllDay", "RangeTime", "LastCount")
VN_NAMES_(ChangeType, "LimitUp", "Up", "Unchanged", "Down", "Dowm", "LimitDown")
VN_NAMES_(Unit, "Common", "Share")
VN_NAMES_(Action, "Buy", "Sell")
VN_NAMES_(OrderType, "ROD", "IOC", "FOK")
VN_NAMES_(PriceType, "LMT", "MKT", "MKP")
VN_NAMES_(StockPriceType, "LMT", "MKT")
VN_NAMES_(FuturesPriceType, "LMT", "MKT", "MKP")
VN_NAMES_(MarketType, "Day", "Night")
VN_NAMES_(OrderStatus, "Cancelled", "Filled", "PartFilled", "Inactive", "Failed", "PendingSubmit",
          "PreSubmitted", "Submitted")
VN_NAMES_(FuturesOCType, "Auto", "New", "Cover", "DayTrade")
VN_NAMES_(StockOrderLot, "Common", "BlockTrade", "Fixing", "Odd", "IntradayOdd")
VN_NAMES_(StockOrderCond, "Cash", "Netting", "MarginTrading", "ShortSelling", "Emerging")
VN_NAMES_(OpType, "New", "Cancel", "UpdateQty", "UpdatePrice", "Reject")
VN_NAMES_(CallPut, "Future", "OptionCall", "OptionPut")
#undef VN_NAMES_
// The two classes whose names differ from their value texts.
constexpr const char *kTickTypeNames[] = {"No", "Buy", "Sell"};
// "None" is a Python keyword and cannot follow a dot as an attribute name, so the attribute for
// this text is `No`.
constexpr std::string_view kTickTypeValues[] = {"None", "Buy", "Sell"};
constexpr const char *kOrderStateNames[] = {"StockOrder", "StockDeal", "FuturesOrder",
                                            "FuturesDeal"};
constexpr std::string_view kOrderStateValues[] = {"SORDER", "SDEAL", "FORDER", "FDEAL"};

// clang-format off
#define VN_ROW_(Cls, hash_index, names_match, alias, alias_index)                      \
  enum_row{#Cls, #Cls "(value)\n--\n\n", k##Cls##Names, k##Cls##Values,                  \
           static_cast<std::uint8_t>(std::size(k##Cls##Values)), hash_index, names_match, \
           alias, alias_index}
// clang-format on
// In the order of py_enum.
constexpr enum_row kRows[] = {
    VN_ROW_(SecurityType, false, false, "", 0),
    VN_ROW_(Exchange, false, false, "", 0),
    VN_ROW_(ScannerType, true, false, "", 0),
    VN_ROW_(TicksQueryType, true, false, "", 0),
    VN_ROW_(TickType, true, false, "", 0),
    VN_ROW_(ChangeType, true, false, "", 0),
    VN_ROW_(Unit, true, false, "", 0),
    VN_ROW_(Action, false, false, "", 0),
    VN_ROW_(OrderType, false, false, "", 0),
    VN_ROW_(PriceType, false, false, "", 0),
    VN_ROW_(StockPriceType, false, false, "", 0),
    VN_ROW_(FuturesPriceType, false, false, "", 0),
    VN_ROW_(MarketType, false, false, "", 0),
    VN_ROW_(OrderState, false, true, "", 0),
    VN_ROW_(OrderStatus, false, false, "", 0),
    VN_ROW_(FuturesOCType, false, false, "NewPosition", 1),
    VN_ROW_(StockOrderLot, false, false, "", 0),
    VN_ROW_(StockOrderCond, false, false, "", 0),
    VN_ROW_(OpType, false, false, "", 0),
    VN_ROW_(CallPut, false, false, "", 0),
};
#undef VN_ROW_

// No range check: `k` must be one of the enumerators that kRows covers, in the same order.
constexpr const enum_row &row_of(py_enum k) { return kRows[static_cast<int>(k)]; }

// Declared ahead because of a circle: enum_class needs the specs, the specs need the slots of
// enum_class, and the table behind this function needs the specs.
class_spec &spec_of(py_enum k);

// Compares whole texts, case included, in index order and takes the first match; `out` is left
// alone on failure. For FuturesOCType, "NewPosition" matches none of the values and then the
// alias, giving 1, the index of "New". For OrderState, "SORDER" and "StockOrder" both give 0.
bool parse(const enum_row &r, std::string_view text, std::uint8_t &out) {
  for (std::uint8_t i = 0; i < r.count; ++i) {
    if (r.values[i] == text || (r.names_match && std::string_view(r.names[i]) == text)) {
      out = i;
      return true;
    }
  }
  // Without the test for an empty alias, an empty text would equal the empty alias of most rows
  // and be accepted as variant 0.
  if (!r.alias.empty() && r.alias == text) {
    out = r.alias_index;
    return true;
  }
  return false;
}

// The slot functions of one enum class, stamped out per enumerator. Everything that differs
// between classes comes from `row`, so a new rule for one class belongs in the table.
template <py_enum K>
struct enum_class {
  static constexpr const enum_row &row = kRows[static_cast<int>(K)];
  static inline const signature new_sig{row.cls, row.doc};

  // Casts without a check, so the caller must already know that the object has this layout;
  // `equal` calls it on `other` only after the instance test.
  static std::uint8_t index(PyObject *self) { return reinterpret_cast<EnumObject *>(self)->value; }

  static PyObject *new_(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *a[1];
    if (!new_sig.match(args, kwargs, a)) return nullptr;
    std::string_view text;
    if (!arg(a[0], "value", text)) return nullptr;
    std::uint8_t i = 0;
    if (!parse(row, text, i)) {
      // The message names the class and the rejected text, as in "Invalid Action: Hold".
      return raise(ExceptionKind::VelvonaValueError,
                   std::string("Invalid ") + row.cls + ": " + std::string(text));
    }
    // Allocates for the type that was called and does not look for an existing object, so
    // `Action("Buy")` equals `Action.Buy` but is not the same object.
    return alloc<EnumObject>(type, i);
  }

  static Py_hash_t hash(PyObject *self) {
    // With `hash_index` the input is the single index byte, so variants of different classes at
    // the same index, such as `Unit.Common` and `ChangeType.LimitUp`, hash alike; equality still
    // tells them apart.
    const std::uint8_t i = index(self);
    const auto digest = row.hash_index ? blake3_hash(std::span<const std::uint8_t>(&i, 1))
                                       : blake3_hash(row.values[i]);
    std::uint64_t h = 0;
    // Starting at byte 7 leaves digest[0] in the lowest place: first bytes 01 02 followed by six
    // zeros give 0x0201, which is 513.
    for (int b = 7; b >= 0; --b) h = (h << 8) | digest[static_cast<std::size_t>(b)];
    // Python reserves -1 as the error result of a hash function; clearing the top bit keeps the
    // result non-negative.
    return static_cast<Py_hash_t>(h & ~(std::uint64_t{1} << 63));
  }

  // Gives the attribute name, not the value text: index 0 of TickType prints as "TickType.No",
  // while its repr also shows 'None'.
  static PyObject *str(PyObject *self) {
    return to_py(std::string(row.cls) + "." + row.names[index(self)]);
  }

  static PyObject *repr(PyObject *self) { return to_py(enum_repr(K, index(self))); }

  // Objects of two enum classes are unequal even when their texts agree, as with `PriceType.LMT`
  // and `StockPriceType.LMT`. The alias counts only for parsing: `FuturesOCType.New` does not
  // equal "NewPosition".
  static bool equal(PyObject *self, PyObject *other) {
    const std::uint8_t i = index(self);
    if (is_instance(other, spec_of(K))) return index(other) == i;
    if (!PyUnicode_Check(other)) return false;
    Py_ssize_t n = 0;
    const char *u = PyUnicode_AsUTF8AndSize(other, &n);
    if (!u) {  // a lone surrogate: not equal to any text
      PyErr_Clear();
      return false;
    }
    // The view points at the UTF-8 buffer that `other` owns, so it is valid only while `other` is
    // alive.
    const std::string_view text(u, static_cast<std::size_t>(n));
    return text == row.values[i] || (row.names_match && text == row.names[i]);
  }

  static PyObject *richcompare(PyObject *self, PyObject *other, int op) {
    if (!is_instance(self, spec_of(K))) Py_RETURN_NOTIMPLEMENTED;
    switch (op) {
      case Py_EQ:
        return to_py(equal(self, other));
      case Py_NE: {
        // Goes back through Python's own comparison instead of calling `equal`, so that an
        // `__eq__` overridden in a subclass also decides `!=`. The result may then be any object,
        // hence the truth test, which can itself fail with -1.
        PyObject *eq = checked(PyObject_RichCompare(self, other, Py_EQ));
        if (!eq) return nullptr;
        const int truth = PyObject_IsTrue(eq);
        Py_DECREF(eq);
        if (truth < 0) return nullptr;
        return to_py(truth == 0);
      }
      // The enums have no order; Python turns this answer into a TypeError for `<` and the like
      // unless the other operand handles it.
      default:
        Py_RETURN_NOTIMPLEMENTED;
    }
  }

  static PyObject *value(PyObject *self, void *) { return to_py(row.values[index(self)]); }
  static PyObject *name(PyObject *self, void *) { return to_py(row.names[index(self)]); }

  // A class_attr takes a plain function with no argument, so each variant index needs a function
  // of its own.
  template <std::size_t I>
  static PyObject *make_variant() {
    return create<EnumObject>(spec_of(K), static_cast<std::uint8_t>(I));
  }
  template <std::size_t... I>
  static constexpr auto make_attrs(std::index_sequence<I...>) {
    // Every class gets an array of nine entries, eight variants and an end mark. From `count` on
    // the entries are null, so the list ends early: Action fills 0 and 1 and stops at 2. The
    // condition also keeps `names[I]` from being read past the end. A class with more than eight
    // variants would lose the rest unless the size below is taken from it.
    return std::array<class_attr, sizeof...(I) + 1>{
        {(I < row.count ? class_attr{row.names[I], &make_variant<I>}
                        : class_attr{nullptr, nullptr})...,
         {nullptr, nullptr}}};
  }
  // Sized for the widest class; a narrower one ends at its own count.
  static constexpr auto attrs =
      make_attrs(std::make_index_sequence<std::size(kOrderStatusValues)>{});

  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void *>(entry<new_>)},
      {Py_tp_hash, reinterpret_cast<void *>(entry<hash>)},
      {Py_tp_str, reinterpret_cast<void *>(entry<str>)},
      {Py_tp_repr, reinterpret_cast<void *>(entry<repr>)},
      {Py_tp_richcompare, reinterpret_cast<void *>(entry<richcompare>)},
      {0, nullptr},
  };
};

// The general table has `value` alone. The specialisation for OrderState must stand before the
// spec that uses it, or the general one would already have been instantiated.
template <py_enum K>
PyGetSetDef enum_getset[] = {
    {"value", entry<enum_class<K>::value>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// OrderState alone documents its getters and has `name`.
template <>
PyGetSetDef enum_getset<py_enum::OrderState>[] = {
    {"value", entry<enum_class<py_enum::OrderState>::value>, nullptr,
     "Value matching original velvona: \"SORDER\", \"SDEAL\", \"FORDER\", \"FDEAL\"", nullptr},
    {"name", entry<enum_class<py_enum::OrderState>::name>, nullptr,
     "Variant name: \"StockOrder\", \"StockDeal\", \"FuturesOrder\", \"FuturesDeal\"", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Ties the table row, getters, slots and variant attributes of one class together by its name,
// which must be both an enumerator of py_enum and a row in kRows.
#define VN_ENUM_SPEC_(Cls)                                            \
  class_spec Cls##_spec = {                                           \
      .name = #Cls,                                                   \
      .doc = row_of(py_enum::Cls).doc,                                \
      .basicsize = sizeof(EnumObject),                                \
      .dealloc = dealloc<EnumObject>,                                 \
      .own = {.getset = enum_getset<py_enum::Cls>,                    \
              .slots = enum_class<py_enum::Cls>::slots,               \
              .class_attrs = enum_class<py_enum::Cls>::attrs.data()}, \
  };
VN_ENUM_SPEC_(SecurityType)
VN_ENUM_SPEC_(Exchange)
VN_ENUM_SPEC_(ScannerType)
VN_ENUM_SPEC_(TicksQueryType)
VN_ENUM_SPEC_(TickType)
VN_ENUM_SPEC_(ChangeType)
VN_ENUM_SPEC_(Unit)
VN_ENUM_SPEC_(Action)
VN_ENUM_SPEC_(OrderType)
VN_ENUM_SPEC_(PriceType)
VN_ENUM_SPEC_(StockPriceType)
VN_ENUM_SPEC_(FuturesPriceType)
VN_ENUM_SPEC_(MarketType)
VN_ENUM_SPEC_(OrderState)
VN_ENUM_SPEC_(OrderStatus)
VN_ENUM_SPEC_(FuturesOCType)
VN_ENUM_SPEC_(StockOrderLot)
VN_ENUM_SPEC_(StockOrderCond)
VN_ENUM_SPEC_(OpType)
VN_ENUM_SPEC_(CallPut)
#undef VN_ENUM_SPEC_

namespace {

// Must follow the order of py_enum, as kRows does: both are indexed by the enumerator, and a swap
// would pair one class with the texts of another.
class_spec *const kSpecs[] = {
    &SecurityType_spec,  &Exchange_spec,       &ScannerType_spec,    &TicksQueryType_spec,
    &TickType_spec,      &ChangeType_spec,     &Unit_spec,           &Action_spec,
    &OrderType_spec,     &PriceType_spec,      &StockPriceType_spec, &FuturesPriceType_spec,
    &MarketType_spec,    &OrderState_spec,     &OrderStatus_spec,    &FuturesOCType_spec,
    &StockOrderLot_spec, &StockOrderCond_spec, &OpType_spec,         &CallPut_spec,
};
// Catches a class added to one table but not the other; it compares lengths only, so the order has
// to be checked by eye.
static_assert(std::size(kSpecs) == std::size(kRows));

class_spec &spec_of(py_enum k) { return *kSpecs[static_cast<int>(k)]; }

}  // namespace

PyObject *new_enum(py_enum kind, std::uint8_t index) {
  // The other functions index the name and value arrays with the stored byte unchecked, so a bad
  // index is stopped here before an object can carry it.
  if (index >= row_of(kind).count) throw panic("enum variant index out of range");
  return create<EnumObject>(spec_of(kind), index);
}

// On a wrong class `out` is not written, and the class name goes into the error.
bool enum_index(PyObject *obj, py_enum kind, std::uint8_t &out) {
  if (!is_instance(obj, spec_of(kind))) return not_instance(obj, row_of(kind).cls);
  out = reinterpret_cast<EnumObject *>(obj)->value;
  return true;
}

// Accepts the same texts as the Python constructor, alias included, but sets no Python error; the
// caller reports a failure.
bool enum_parse(py_enum kind, std::string_view text, std::uint8_t &out) {
  return parse(row_of(kind), text, out);
}

const char *enum_class_name(py_enum kind) { return row_of(kind).cls; }
// `index` must be below the row's count, as nothing checks it here. The returned view refers to a
// constant and stays valid for the whole run.
std::string_view enum_variant_name(py_enum kind, std::uint8_t index) {
  return row_of(kind).names[index];
}
std::string_view enum_value_text(py_enum kind, std::uint8_t index) {
  return row_of(kind).values[index];
}

// Shows both texts, for example "<OrderState.StockOrder: 'SORDER'>".
std::string enum_repr(py_enum kind, std::uint8_t index) {
  const enum_row &r = row_of(kind);
  return std::string("<") + r.cls + "." + r.names[index] + ": '" + std::string(r.values[index]) +
         "'>";
}

// --- AccountType: a text enum with one object per variant, no constructor,
// and the host's identity equality and hash.

namespace {

// One owned reference per variant, never released here. Equality is by identity, so a second
// object for a variant would compare unequal to the first.
PyObject *g_account_types[3] = {nullptr, nullptr, nullptr};

// AccountType shares the one-byte object layout of the other enums but has no row in kRows; its
// texts come from the codec tables.
std::uint8_t account_index(PyObject *self) { return reinterpret_cast<EnumObject *>(self)->value; }

PyObject *AccountType_value(PyObject *self, void *) {
  return to_py(codec::kAccountTypeTexts[account_index(self)]);
}
PyObject *AccountType_name(PyObject *self, void *) {
  return to_py(codec::kAccountTypeNames[account_index(self)]);
}
// Gives the bare value text, unlike the other enums, whose str is "Class.Name".
PyObject *AccountType_str(PyObject *self) { return AccountType_value(self, nullptr); }
PyObject *AccountType_repr(PyObject *self) {
  const std::uint8_t i = account_index(self);
  return to_py(std::string("<AccountType.") + std::string(codec::kAccountTypeNames[i]) + ": '" +
               std::string(codec::kAccountTypeTexts[i]) + "'>");
}
PyObject *AccountType_int(PyObject *self) {
  return to_py(static_cast<std::int32_t>(account_index(self)));
}

// Made once, when the class is built, and kept for the process.
template <std::uint8_t I>
PyObject *AccountType_make() {
  // Building the attributes again would find the first object and return it, which keeps identity
  // intact.
  if (!g_account_types[I]) {
    g_account_types[I] = create<EnumObject>(AccountType_spec, I);
    if (!g_account_types[I]) return nullptr;
  }
  // The caller receives a reference of its own, while the global keeps the one from creation.
  Py_INCREF(g_account_types[I]);
  return g_account_types[I];
}

PyGetSetDef AccountType_getset[] = {
    {"value", entry<AccountType_value>, nullptr, nullptr, nullptr},
    {"name", entry<AccountType_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot AccountType_slots[] = {
    {Py_tp_str, reinterpret_cast<void *>(entry<AccountType_str>)},
    {Py_tp_repr, reinterpret_cast<void *>(entry<AccountType_repr>)},
    {Py_nb_int, reinterpret_cast<void *>(entry<AccountType_int>)},
    {0, nullptr},
};

// The template index must equal the numeric value of the matching codec::AccountType, because the
// two functions below cast between that value and the stored byte.
const class_attr AccountType_attrs[] = {
    {"Stock", AccountType_make<0>},
    {"Future", AccountType_make<1>},
    {"Intl", AccountType_make<2>},
    {nullptr, nullptr},
};

}  // namespace

class_spec AccountType_spec = {
    .name = "AccountType",
    .doc = "Python str Enum for AccountType",
    .basicsize = sizeof(EnumObject),
    .dealloc = dealloc<EnumObject>,
    .own = {.getset = AccountType_getset,
            .slots = AccountType_slots,
            .class_attrs = AccountType_attrs},
};

// Returns a borrowed reference: a caller that keeps the object must take its own.
PyObject *account_type_object(codec::AccountType v) {
  // Has to come before the array is read, since until the class is built the three entries are
  // null.
  type_of(AccountType_spec);  // building the class makes the three objects
  PyObject *obj = g_account_types[static_cast<int>(v)];
  if (!obj) throw panic("AccountType variant missing");
  return obj;
}

// Answers yes or no without raising the wrong-class error that enum_index does, and writes `out`
// only on success.
bool account_type_of(PyObject *obj, codec::AccountType &out) {
  if (!is_instance(obj, AccountType_spec)) return false;
  out = static_cast<codec::AccountType>(account_index(obj));
  return true;
}

}  // namespace velvona::py
