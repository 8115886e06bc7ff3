#pragma once
// The value text form of any MessagePack item, read straight from the wire
// without building a tree: nil, true/false, integers with their sign, the
// shortest float text ("2", "1.5"), texts quoted with escapes (a str that
// is not UTF-8 as its byte list), bytes as "[1, 2]", arrays "[a, b]", maps
// "{k: v, k2: v2}", extensions "[type, [bytes]]".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "velvona/codec/reader.h"

namespace velvona::codec {

// Appends the text form of the next item; the depth budget applies.
bool render_value(Reader& r, std::string& out);

// The whole first item of `bytes` in text form, or the failure's text when
// it does not read (for log lines about a reply that did not decode).
std::string render_value_text(std::span<const std::uint8_t> bytes);
// The same for a log line that must stay short: a text longer than `limit`
// bytes keeps its first `limit` (never half a character) and tells the
// whole length, "[1, 2, ... (30567 bytes of text)".
std::string render_value_text_capped(std::span<const std::uint8_t> bytes, std::size_t limit);
// The outcome of reading the first item as a value, capped the same way:
// "Ok(<text form>)", or "Err(<the failure's diagnostic form>)".
std::string render_value_outcome_capped(std::span<const std::uint8_t> bytes, std::size_t limit);

}  // namespace velvona::codec

#include <utility>
#include <vector>

#include "velvona/codec/record.h"

namespace velvona::codec {

// Any MessagePack item kept as it came, for fields whose content is free:
// integers keep their sign, a str that is not UTF-8 becomes Bin, maps keep
// their entries in wire order.
struct Value {
  enum class Kind : std::uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext };
  Kind kind = Kind::Nil;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::int8_t ext_type = 0;
  std::string bytes;  // Str, Bin and Ext payloads
  std::vector<Value> items;
  // One map entry; a pair of Values cannot be named while Value is still
  // incomplete, so it is a struct of its own, defined below.
  struct Entry;
  std::vector<Entry> entries;

  // The value text form (as render_value).
  std::string text() const;
  void append_text(std::string& out) const;
};

struct Value::Entry {
  Value first;
  Value second;
};

struct ValueCodec {
  static bool read(Reader& r, Value& out);
  static bool read_tree(const Tree& t, std::uint32_t i, Value& out);
  static void write(Writer& w, const Value& v);
};
template <>
struct DefaultCodecT<Value> {
  using type = ValueCodec;
};

}  // namespace velvona::codec
