#pragma once
// Argument matching and conversion of the method entries. A method's
// parameter description is its text signature, so the two never disagree:
//
//   "login($self, key, secret_key, subscribe_trade=True)\n--\n\n"
//     key, secret_key         required, by position or keyword
//     subscribe_trade=True    optional (a default makes it optional)
//   "update_status($self, account=None, *, trade=None, timeout=5000)"
//     names after `*` are keyword-only; names before `/` positional-only
//
// `signature::match` fills one slot per parameter with a borrowed
// reference or null (absent) and raises the interpreter's wording for a
// mismatch, naming the method as "Velvona.login()" ("Velvona.__new__()"
// for a constructor, "get_version()" for a module function).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvona::py {

class signature {
 public:
  // `cls`: the class name, or null for a module function. `doc`: the
  // docstring that starts with the text signature. A malformed signature
  // is a programming error and throws at load time.
  signature(const char *cls, const char *doc);

  // Fast-call form. `out` has size() slots.
  bool match(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const;
  // Tuple-and-dict form, for `__new__`.
  bool match(PyObject *args, PyObject *kwargs, PyObject **out) const;

  std::size_t size() const { return params_.size(); }
  const std::string &full_name() const { return full_name_; }
  // The slot of the parameter `name`, or -1 when the signature has none.
  int index_of(std::string_view name) const;
  // The default text of `name` ("5000" for "timeout=5000"); empty when
  // the parameter is required or absent.
  std::string_view default_of(std::string_view name) const;

 private:
  struct param {
    std::string name;
    bool required;
    std::string default_text;
    mutable PyObject *interned = nullptr;  // made on first match, lock held
  };
  int find(PyObject *key) const;  // index of the parameter named key, or -1
  bool bind_keyword(PyObject *key, PyObject *value, PyObject **out, Py_ssize_t nargs,
                    std::vector<std::string> &posonly_hits) const;
  bool check_missing(PyObject **out) const;
  bool too_many(Py_ssize_t nargs) const;

  std::string full_name_;
  std::vector<param> params_;
  std::size_t posonly_ = 0;     // parameters before `/`
  std::size_t positional_ = 0;  // parameters before `*`
};

// The slots of one matched call, looked up by parameter name, so that one
// parser serves signatures that differ between classes (a blocking method
// with `timeout` and `cb`, its asyncio twin without them). Lock held.
class call_args {
 public:
  // No arguments at all (an attribute's getter).
  call_args() = default;
  call_args(const signature &sig, PyObject *const *slots) : sig_(&sig), slots_(slots) {}
  // The argument (borrowed), or null when absent or not in the signature.
  PyObject *operator[](std::string_view name) const {
    const int i = sig_ ? sig_->index_of(name) : -1;
    return i < 0 ? nullptr : slots_[i];
  }

 private:
  const signature *sig_ = nullptr;
  PyObject *const *slots_ = nullptr;
};

// Where `part` first starts in `text` (npos when nowhere), for the text
// signatures read at compile time. It compares characters by index only:
// the library's search tests the pointer it found against null, which is
// no constant expression when the sanitizers keep null checks of addresses.
consteval std::size_t find_in(std::string_view text, std::string_view part) {
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < part.size() && text[at + k] == part[k]) ++k;
    if (k == part.size()) return at;
  }
  return std::string_view::npos;
}

// True when a text signature takes nothing but its receiver, "name($self)":
// such a method gets the host's no-argument entry and wording.
consteval bool takes_no_arguments(std::string_view doc) {
  const std::size_t open = find_in(doc, "(");
  return open != std::string_view::npos && find_in(doc.substr(open), "($self)") == 0;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const std::vector<std::string> &names);

// Raises TypeError "'{type}' object is not an instance of '{cls}'", or
// "'None' is not an instance of '{cls}'". Returns false.
bool not_instance(PyObject *obj, const char *cls);

// When the pending exception is exactly TypeError, replaces it with
// TypeError "argument '{name}': {message}" whose cause is the old one's
// cause; any other exception stays. Returns false.
bool reword_argument_error(const char *name);

// Conversions of the built-in parameter types. Each returns false with the
// exception set, worded as the interpreter's conversion would word it.
bool from_py(PyObject *o, std::string_view &out);  // valid while o lives
bool from_py(PyObject *o, std::string &out);
bool from_py(PyObject *o, bool &out);  // bool, or a numpy bool
bool from_py(PyObject *o, std::int32_t &out);
bool from_py(PyObject *o, std::uint32_t &out);
bool from_py(PyObject *o, std::int64_t &out);
bool from_py(PyObject *o, std::uint64_t &out);
bool from_py(PyObject *o, double &out);
// A bytes object (or an instance of a subclass) as its bytes, valid while
// `o` lives; a bytearray or a memoryview is refused.
bool from_py(PyObject *o, std::span<const std::uint8_t> &out);
template <class T> bool from_py(PyObject *o, std::optional<T> &out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!from_py(o, v)) return false;
  out = std::move(v);
  return true;
}

// One argument of a matched call: an absent argument (null) leaves `out`
// as the caller initialised it (the default); `std::optional` takes None
// as absent. A TypeError of the conversion is reworded with the name.
template <class T> bool arg(PyObject *o, const char *name, T &out) {
  if (!o) return true;
  return from_py(o, out) || reword_argument_error(name);
}
// The same, but None also keeps the default ("timeout=None" means the
// method's own timeout).
template <class T> bool arg_or_default(PyObject *o, const char *name, T &out) {
  if (!o || o == Py_None) return true;
  return from_py(o, out) || reword_argument_error(name);
}

// The qualified name of an object's type, or "<failed to extract type name>".
std::string type_name_of(PyObject *obj);

}  // namespace velvona::py
