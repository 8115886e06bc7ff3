#pragma once
// The debug form of records and values, as the request log line and the
// error texts show them:
//
//   debug_record("TicksIn").field("contract", in.contract).field("date", in.date).done()
//   -> TicksIn { contract: BaseContract { security_type: STK, ... }, date: "2024-03-05" }
//
// A record is its name, " { ", its fields as name ": " value separated by
// ", ", and " }"; a record without fields is its bare name. Texts are
// quoted and escaped, bools true or false, integers decimal, floats their
// shortest text with a point (100.0), enumerations their variant name, an
// optional None or Some(value), a list "[a, b]". A nested record shows
// through its own append_debug overload, found beside its type.
//
// The alternate form puts every field of a record on a line of its own,
// four blanks deeper than the record's own line and followed by ",", and
// its closing "}" on a line of its own:
//
//   RequestTimeout {
//       topic: "api/v1/data/snapshots",
//       timeout_ms: 30000,
//       corr_id: "17",
//   }

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velvona/codec/record.h"
#include "velvona/codec/text.h"
#include "velvona/codec/wireEnums.h"
#include "velvona/debugRecord.h"
#include "velvona/enums.h"
#include "velvona/types/account.h"
#include "velvona/types/contract.h"

namespace velvona {

inline void append_debug(std::string &out, std::string_view text) { codec::append_quoted(out, text); }
inline void append_debug(std::string &out, const std::string &text) { codec::append_quoted(out, text); }
inline void append_debug(std::string &out, const char *text) { codec::append_quoted(out, text); }
inline void append_debug(std::string &out, bool v) { out += v ? "true" : "false"; }
template <std::integral N>
  requires(!std::same_as<N, bool>)
void append_debug(std::string &out, N v) {
  out += std::to_string(v);
}
inline void append_debug(std::string &out, double v) { out += codec::float_text_point(v); }
// The variant names are the wire texts; an account kind shows as its
// letter (S, F, H), as the account's own text gives it.
template <codec::WireEnum E>
void append_debug(std::string &out, E v) {
  out += codec::wire_text(v);
}
inline void append_debug(std::string &out, ScannerType v) { out += to_string(v); }
template <class T>
void append_debug(std::string &out, const std::optional<T> &v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *v);
  out += ')';
}
template <class T>
void append_debug(std::string &out, const std::vector<T> &v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    append_debug(out, v[i]);
  }
  out += ']';
}

template <class V>
debug_record &debug_record::field(std::string_view name, const V &v) {
  append_debug(open(name), v);
  return *this;
}

// BaseContract { security_type: STK, exchange: TSE, code: "2330", target_code: None }
void append_debug(std::string &out, const BaseContract &c);
// Account { account_type: S, person_id: <hidden>, broker_id: "..", ... }: a
// log shows which account, never whose (the person id is a national id).
void append_debug(std::string &out, const Account &a);

template <class T>
std::string debug_text_of(const T &v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// The alternate (multi-line) form of a debug text in the short form.
std::string alternate_debug_form(std::string_view short_form);

}  // namespace velvona
