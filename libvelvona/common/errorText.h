#pragma once
// How the error texts are made from their tables. A display template
// names the fields of its variant ("Request {topic} error code: {code}"),
// so the order of the text never has to follow the order of the fields;
// a debug text lists the fields in declaration order:
//   Name                         a variant without fields
//   Name { a: 1, b: "text" }     a variant with named fields
// Texts in a debug form are quoted and escaped; numbers are decimal.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velvona/bindErrors.h"
#include "velvona/debugRecord.h"
#include "velvona/enums.h"
#include "velvona/errors.h"

namespace velvona::error_text {

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// Replaces each {name} of `tmpl` with the value of that name. A name that is
// not given is a fault of the table, not of the input: it throws.
std::string render(std::string_view tmpl, const Fields &fields);
// "text" with quotes, backslashes and control characters escaped.
std::string quote(std::string_view text);

// Display form of one field value.
inline std::string display_of(const std::string &v) { return v; }
template <class T>
  requires std::is_integral_v<T>
std::string display_of(T v) {
  return std::to_string(v);
}
inline std::string display_of(bind::MqReturnCode v) { return std::string(bind::to_string(v)); }
inline std::string display_of(const bind::MsgHandle &v) { return v.text(); }
// Inside a display text the wrapper shows its last-error record in debug form.
inline std::string display_of(const bind::ErrorInfo &v) { return v.debug(); }
inline std::string display_of(SecurityType v) { return std::string(to_string(v)); }
inline std::string display_of(Exchange v) { return std::string(to_string(v)); }
inline std::string display_of(QuoteType v) { return std::string(to_string(v)); }
inline std::string display_of(RecvError v) { return std::string(to_string(v)); }
template <class T>
  requires requires(const T &t) { t.display(); }
std::string display_of(const T &v) {
  return v.display();
}

// Debug form of one field value.
inline std::string debug_of(const std::string &v) { return quote(v); }
template <class T>
  requires std::is_integral_v<T>
std::string debug_of(T v) {
  return std::to_string(v);
}
inline std::string debug_of(bind::MqReturnCode v) { return std::string(bind::to_string(v)); }
inline std::string debug_of(const bind::MsgHandle &v) { return v.text(); }
inline std::string debug_of(SecurityType v) { return std::string(to_string(v)); }
inline std::string debug_of(Exchange v) { return std::string(to_string(v)); }
inline std::string debug_of(QuoteType v) { return std::string(to_string(v)); }
inline std::string debug_of(RecvError v) { return v == RecvError::Closed ? "Closed" : "SendClosed"; }
template <class T>
  requires requires(const T &t) { t.debug(); }
std::string debug_of(const T &v) {
  return v.debug();
}

template <class S> Fields display_fields(const S &s) {
  Fields out;
  s.fields([&](std::string_view name, const auto &v) { out.emplace_back(name, display_of(v)); });
  return out;
}

template <class S> std::string debug_struct(std::string_view name, const S &s) {
  debug_record out(name);
  s.fields([&](std::string_view field, const auto &v) { out.shown(field, debug_of(v)); });
  return out.done();
}

}  // namespace velvona::error_text
