/*
 * Binds the arguments of a Python call to named parameters and converts single objects to C++
 * values. A signature is parsed once from a docstring's text signature; match() then fills one
 * slot per parameter, first by position, then by keyword, and finally checks that nothing required
 * is missing. The from_py overloads convert one object each, and reword_argument_error can prefix
 * a conversion's TypeError with the parameter name. Failures are reported as false with a Python
 * exception set, except a malformed docstring, which throws std::logic_error. Slots and views
 * borrow from the caller's objects and take no references.
 */
#include "glue/args.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <utility>

namespace velvona::py {

namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n");
  // Blank or empty input; without this the substr below would start at npos and throw.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits the parameter list at top-level commas; a default may hold
// brackets or quotes.
std::vector<std::string> split_params(std::string_view list) {
  std::vector<std::string> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    // Inside quotes everything but the matching quote is skipped, so "a, b=(1, 2), c='x,y'" splits
    // into "a", "b=(1, 2)" and "c='x,y'".
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string last = trim(list.substr(start));
  // An empty tail is dropped, so "()" yields no parameters and a trailing comma adds none.
  if (!last.empty()) out.push_back(std::move(last));
  return out;
}

}  // namespace

signature::signature(const char *cls, const char *doc) {
  const std::string_view text(doc);
  const auto open = text.find('(');
  // The ")\n--\n\n" marker is how CPython recognises a text signature at the head of a docstring.
  // Searching for all of it skips any ")" inside the defaults.
  const auto close = text.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    throw std::logic_error(std::string("no text signature in: ") + doc);
  }
  const std::string name(text.substr(0, open));
  if (!cls) {
    full_name_ = name + "()";
  } else if (name == cls) {
    full_name_ = name + ".__new__()";
  } else {
    full_name_ = std::string(cls) + "." + name + "()";
  }
  // Markers record positions instead of becoming parameters. For "(a, /, b, *, c)" params_ holds
  // a, b and c, posonly_ is 1 and positional_ is 2, so c can only be passed by keyword.
  bool kwonly = false;
  for (const std::string &p : split_params(text.substr(open + 1, close - open - 1))) {
    if (p.empty() || p[0] == '$') continue;  // $self, $type, $module
    if (p == "/") {
      posonly_ = params_.size();
      continue;
    }
    if (p == "*") {
      kwonly = true;
      positional_ = params_.size();
      continue;
    }
    if (p[0] == '*') throw std::logic_error("*args and **kwargs are not supported: " + name);
    const auto eq = p.find('=');
    params_.push_back({trim(p.substr(0, eq)), eq == std::string::npos,
                       eq == std::string::npos ? std::string() : trim(p.substr(eq + 1))});
  }
  // Without a "*" every parameter may be given by position.
  if (!kwonly) positional_ = params_.size();
}

int signature::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::string_view signature::default_of(std::string_view name) const {
  const int i = index_of(name);
  // An unknown name and a parameter without a default both give an empty view. Otherwise the view
  // points into params_ and lives as long as this signature.
  return i < 0 ? std::string_view() : std::string_view(params_[i].default_text);
}

int signature::find(PyObject *key) const {
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const param &p = params_[i];
    // The interned name is made on first use and kept for later calls. If that fails the error is
    // cleared and the text comparison below still finds the parameter.
    if (!p.interned) {
      p.interned = PyUnicode_InternFromString(p.name.c_str());
      if (!p.interned) PyErr_Clear();
    }
    // Interned strings with equal text are the same object, so comparing pointers is enough on
    // this path.
    if (p.interned == key) return static_cast<int>(i);
  }
  // Keywords are normally interned; compare the texts for those that are not.
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params_[i].name.c_str()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Words the error for excess positional arguments and returns false for match() to pass on. With
// one required parameter out of three and four arguments given, it reads "takes from 1 to 3
// positional arguments but 4 were given".
bool signature::too_many(Py_ssize_t nargs) const {
  std::size_t required = 0;
  for (std::size_t i = 0; i < positional_; ++i) required += params_[i].required ? 1 : 0;
  const char *verb = nargs == 1 ? "was" : "were";
  if (required == positional_) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 full_name_.c_str(), positional_, nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 full_name_.c_str(), required, positional_, nargs, verb);
  }
  return false;
}

bool signature::bind_keyword(PyObject *key, PyObject *value, PyObject **out, Py_ssize_t nargs,
                             std::vector<std::string> &posonly_hits) const {
  const int i = find(key);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", full_name_.c_str(),
                 key);
    return false;
  }
  // Collected rather than raised at once, so that match() can name all such arguments in a single
  // error.
  if (static_cast<std::size_t>(i) < posonly_) {
    posonly_hits.push_back(params_[i].name);
    return true;
  }
  // The slot is taken either by a positional argument (i < nargs) or by an earlier keyword.
  if (i < nargs || out[i]) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", full_name_.c_str(),
                 params_[i].name.c_str());
    return false;
  }
  out[i] = value;
  return true;
}

bool signature::check_missing(PyObject **out) const {
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < positional_; ++i) {
    if (params_[i].required && !out[i]) missing.push_back(params_[i].name);
  }
  const char *kind = "positional";
  // Missing keyword-only parameters are reported only when no positional one is missing, so one
  // message never mixes the two kinds.
  if (missing.empty()) {
    kind = "keyword";
    for (std::size_t i = positional_; i < params_.size(); ++i) {
      if (params_[i].required && !out[i]) missing.push_back(params_[i].name);
    }
  }
  if (missing.empty()) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", full_name_.c_str(),
               missing.size(), kind, missing.size() == 1 ? "argument" : "arguments",
               quoted_name_list(missing).c_str());
  return false;
}

// Matches a vectorcall-style call: args holds nargs positional values, followed by one value per
// name in kwnames. `out` must have room for every parameter; a slot left null after success means
// the argument was omitted and its default applies.
bool signature::match(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **out) const {
  for (std::size_t i = 0; i < params_.size(); ++i) out[i] = nullptr;
  // Must come before the copy: positional_ never exceeds the number of parameters, so passing this
  // check keeps the writes within `out`.
  if (static_cast<std::size_t>(nargs) > positional_) return too_many(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  std::vector<std::string> posonly_hits;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out, nargs, posonly_hits)) {
      return false;
    }
  }
  if (!posonly_hits.empty()) {
    PyErr_Format(PyExc_TypeError,
                 "%s got some positional-only arguments passed as keyword arguments: %s",
                 full_name_.c_str(), quoted_name_list(posonly_hits).c_str());
    return false;
  }
  return check_missing(out);
}

// The same matching for a call made with a tuple and a dict, either of which may be null. The
// slots borrow from those containers, so they are valid only while the containers keep the values.
bool signature::match(PyObject *args, PyObject *kwargs, PyObject **out) const {
  for (std::size_t i = 0; i < params_.size(); ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<std::size_t>(nargs) > positional_) return too_many(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  std::vector<std::string> posonly_hits;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(key, value, out, nargs, posonly_hits)) return false;
    }
  }
  if (!posonly_hits.empty()) {
    PyErr_Format(PyExc_TypeError,
                 "%s got some positional-only arguments passed as keyword arguments: %s",
                 full_name_.c_str(), quoted_name_list(posonly_hits).c_str());
    return false;
  }
  return check_missing(out);
}

std::string quoted_name_list(const std::vector<std::string> &names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string type_name_of(PyObject *obj) {
  PyObject *name = PyType_GetQualName(Py_TYPE(obj));
  std::string out = "<failed to extract type name>";
  if (name) {
    if (const char *u = PyUnicode_AsUTF8(name)) out = u;
    Py_DECREF(name);
  }
  // Clears whatever exception is pending, including one set before the call.
  PyErr_Clear();
  return out;
}

bool not_instance(PyObject *obj, const char *cls) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", cls);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                 type_name_of(obj).c_str(), cls);
  }
  return false;
}

// Turns "must be real number, not str" into "argument 'price': must be real number, not str" for
// the name price. Returns false in every case, with an exception still set if one was pending, so
// a failing conversion can return its result directly.
bool reword_argument_error(const char *name) {
  // Only the exact type is reworded; VelvonaTypeError and the like pass.
  if (PyErr_Occurred() != PyExc_TypeError) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Fetch left three owned references here: each path below either gives them back through
  // PyErr_Restore or releases them.
  PyObject *text = value ? PyObject_Str(value) : nullptr;
  if (!text) {
    // Drops the secondary error so that the original one is what the caller sees.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return false;
  }
  PyObject *reworded = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  PyObject *exc = reworded ? PyObject_CallOneArg(PyExc_TypeError, reworded) : nullptr;
  Py_XDECREF(reworded);
  if (!exc) {
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return false;
  }
  // Keeps an explicit cause, as set by "raise ... from", attached to the replacement.
  if (PyObject *cause = PyException_GetCause(value)) PyException_SetCause(exc, cause);  // steals
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_SetObject(PyExc_TypeError, exc);
  Py_DECREF(exc);
  return false;
}

bool from_py(PyObject *o, std::string_view &out) {
  if (!PyUnicode_Check(o)) return not_instance(o, "str");
  Py_ssize_t n = 0;
  // The UTF-8 buffer is cached inside the str object, so the view is valid only while `o` is
  // alive.
  const char *u = PyUnicode_AsUTF8AndSize(o, &n);
  if (!u) return false;
  out = std::string_view(u, static_cast<std::size_t>(n));
  return true;
}

bool from_py(PyObject *o, std::string &out) {
  std::string_view v;
  if (!from_py(o, v)) return false;
  // Copies the text, so this result may outlive `o`.
  out.assign(v);
  return true;
}

bool from_py(PyObject *o, bool &out) {
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  // numpy's bool scalars: taken by their type's truth slot.
  PyTypeObject *tp = Py_TYPE(o);
  bool numpy_bool = false;
  PyObject *mod = PyObject_GetAttrString(reinterpret_cast<PyObject *>(tp), "__module__");
  PyObject *name = mod ? PyType_GetName(tp) : nullptr;
  if (mod && name) {
    // Both names are accepted because numpy has used each of them for its boolean scalar type. An
    // int or another truthy object is still refused.
    numpy_bool = PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0 &&
                 (PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                  PyUnicode_CompareWithASCIIString(name, "bool") == 0);
  }
  Py_XDECREF(mod);
  Py_XDECREF(name);
  // A failed lookup only means that this is not a numpy bool; its error must not linger when the
  // conversion succeeds.
  PyErr_Clear();
  if (!numpy_bool) return not_instance(o, "bool");
  if (!tp->tp_as_number || !tp->tp_as_number->nb_bool) {
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion",
                 type_name_of(o).c_str());
    return false;
  }
  const int r = tp->tp_as_number->nb_bool(o);
  if (r < 0) return false;
  out = r != 0;
  return true;
}

namespace {

constexpr const char kOutOfRange[] = "out of range integral type conversion attempted";

// A Python int (or an object with __index__) range-checked to T. The host
// reads it as a C long first, so a value beyond that range fails with the
// host's own OverflowError ("Python int too large to convert to C long"),
// and one inside it but outside T with ours. An unsigned 64-bit value is
// wider than a C long and is read as such.
template <class T> bool int_in_range(PyObject *o, T &out) {
  static_assert(sizeof(long) == 8, "a C long holds every value of T but a uint64");
  if constexpr (!std::is_same_v<T, std::uint64_t>) {
    const long v = PyLong_AsLong(o);
    // -1 is also a legal value, so only a pending exception marks a failure.
    if (v == -1 && PyErr_Occurred()) return false;
    // For an int32, 3000000000 fits the long but fails here; for an int64 the check always passes.
    if (!std::in_range<T>(v)) {
      PyErr_SetString(PyExc_OverflowError, kOutOfRange);
      return false;
    }
    out = static_cast<T>(v);
  } else {
    // PyLong_AsUnsignedLongLong accepts only real ints, so __index__ has to be applied first.
    PyObject *index = PyNumber_Index(o);
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Negative values and those from 2**64 up both arrive as OverflowError and get the common
      // text; other errors pass unchanged.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_SetString(PyExc_OverflowError, kOutOfRange);
      return false;
    }
    out = static_cast<T>(v);
  }
  return true;
}

}  // namespace

bool from_py(PyObject *o, std::int32_t &out) { return int_in_range(o, out); }
bool from_py(PyObject *o, std::uint32_t &out) { return int_in_range(o, out); }
bool from_py(PyObject *o, std::int64_t &out) { return int_in_range(o, out); }
bool from_py(PyObject *o, std::uint64_t &out) { return int_in_range(o, out); }

bool from_py(PyObject *o, double &out) {
  const double v = PyFloat_AsDouble(o);
  // -1.0 may be a real value, so the error indicator decides.
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_py(PyObject *o, std::span<const std::uint8_t> &out) {
  if (!PyBytes_Check(o)) return not_instance(o, "bytes");
  // A view of the bytes object's own storage, not a copy: `o` must outlive it.
  out = {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(o)),
         static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  return true;
}

}  // namespace velvona::py
