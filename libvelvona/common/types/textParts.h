#pragma once
// Building blocks of the value classes' text forms: parts joined by ", ",
// enum reprs and texts in single quotes (never escaped: the forms are for
// reading, not for parsing back).

#include <string>
#include <string_view>
#include <vector>

namespace velvona::text {

class parts {
 public:
  void add(std::string p) { items_.push_back(std::move(p)); }
  void front(std::string p) { items_.insert(items_.begin(), std::move(p)); }
  std::string wrap(std::string_view head) const {
    std::string out(head);
    out += '(';
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (i) out += ", ";
      out += items_[i];
    }
    out += ')';
    return out;
  }

 private:
  std::vector<std::string> items_;
};

inline std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  out += s;
  out += '\'';
  return out;
}

// "<Cls.name: 'value'>"
inline std::string enum_repr(std::string_view cls, std::string_view name, std::string_view value) {
  std::string out = "<";
  out += cls;
  out += '.';
  out += name;
  out += ": '";
  out += value;
  out += "'>";
  return out;
}

// "name='value'"
inline std::string kv_quoted(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += quoted(value);
  return out;
}

// Dictionary-literal texts: "{'k': v, ...}" with v already written.
class dict_text {
 public:
  dict_text &raw(std::string_view key, std::string_view value) {
    if (out_.size() > 1) out_ += ", ";
    out_ += '\'';
    out_ += key;
    out_ += "': ";
    out_ += value;
    return *this;
  }
  dict_text &str(std::string_view key, std::string_view value) { return raw(key, quoted(value)); }
  dict_text &flag(std::string_view key, bool v) { return raw(key, v ? "True" : "False"); }
  std::string done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

}  // namespace velvona::text
