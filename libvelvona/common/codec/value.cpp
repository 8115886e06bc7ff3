/*
 * Handles msgpack items whose shape is not known in advance. One path renders an item straight
 * from a reader into text; another decodes it, from a reader or a buffered tree, into a Value that
 * can be written back or printed. All of them recurse through arrays and maps, and those that read
 * from a Reader count depth with enter() and leave(). Value's own printing mirrors the direct
 * rendering, so a change to one text form needs the same change in the other.
 */
#include "velvona/codec/value.h"

#include "velvona/codec/text.h"

namespace velvona::codec {

namespace {

// Bytes 01 ff give [1, 255], and no bytes give [].
void append_byte_list(std::string& out, const std::uint8_t* p, std::uint32_t n) {
  out += '[';
  for (std::uint32_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    out += std::to_string(p[k]);
  }
  out += ']';
}

}  // namespace

// Appends to out as it reads, so after a failure out may hold the beginning of a text and should
// be discarded.
bool render_value(Reader& r, std::string& out) {
  Head h;
  if (!r.head(h)) return false;
  switch (h.fam) {
    case Family::Nil: out += "nil"; return true;
    case Family::Bool: out += h.u ? "true" : "false"; return true;
    case Family::UInt: out += std::to_string(h.u); return true;
    case Family::SInt: out += std::to_string(h.i); return true;
    // The value is narrowed back to float so that the shortest float digits are printed, 0.1
    // rather than 0.10000000149011612.
    case Family::F32: append_float(out, static_cast<float>(h.f)); return true;
    case Family::F64: append_float(out, h.f); return true;
    case Family::Str:
      if (utf8_check(h.data, h.len)) {
        append_quoted(out, h.bytes());
      } else {
        // A str that is not UTF-8 is shown in the same form as a bin.
        append_byte_list(out, h.data, h.len);
      }
      return true;
    case Family::Bin: append_byte_list(out, h.data, h.len); return true;
    case Family::Ext:
      if (!r.enter()) return false;
      r.leave();
      // The ext type comes first, then its payload: type 5 with bytes 1 and 2 gives [5, [1, 2]].
      out += '[';
      out += std::to_string(h.ext_type);
      out += ", ";
      append_byte_list(out, h.data, h.len);
      out += ']';
      return true;
    case Family::Array:
      if (!r.enter()) return false;
      out += '[';
      for (std::uint32_t k = 0; k < h.len; ++k) {
        if (k) out += ", ";
        if (!render_value(r, out)) return false;
      }
      out += ']';
      r.leave();
      return true;
    case Family::Map:
      if (!r.enter()) return false;
      out += '{';
      for (std::uint32_t k = 0; k < h.len; ++k) {
        if (k) out += ", ";
        // Any item may be a key, a container included, so keys are rendered just like values.
        if (!render_value(r, out)) return false;
        out += ": ";
        if (!render_value(r, out)) return false;
      }
      out += '}';
      r.leave();
      return true;
    case Family::Reserved: break;
  }
  return r.type_mismatch(h.marker);
}

namespace {

// Short enough for a log line: a text longer than `limit` keeps its first
// `limit` bytes (never half a character) and tells the whole length.
std::string capped(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The size is taken before the cut so that the note gives the full length. With limit 4 and
  // "abc" followed by a three-byte character, the cut moves back from 4 to 3 and the result is
  // "abc... (6 bytes of text)". The note comes on top of the limit.
  const std::size_t total = text.size();
  std::size_t cut = limit;
  // A quoted text keeps its characters whole: the cut backs off to the
  // first byte of the one it would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (" + std::to_string(total) + " bytes of text)";
  return text;
}

}  // namespace

// Renders the first item only; bytes after it are not looked at. On failure the error message is
// returned in place of the text, so the caller cannot tell the two apart;
// render_value_outcome_capped marks which it was.
std::string render_value_text(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::string out;
  if (render_value(r, out)) return out;
  return r.error.text;
}

std::string render_value_text_capped(std::span<const std::uint8_t> bytes, std::size_t limit) {
  return capped(render_value_text(bytes), limit);
}

std::string render_value_outcome_capped(std::span<const std::uint8_t> bytes, std::size_t limit) {
  Reader r(bytes);
  std::string out;
  // The limit applies to the inner text, so the wrapper always closes. A failure uses the debug
  // form, as in Err(DepthLimitExceeded).
  if (render_value(r, out)) return "Ok(" + capped(std::move(out), limit) + ")";
  return "Err(" + capped(r.error.debug(), limit) + ")";
}

}  // namespace velvona::codec

namespace velvona::codec {

bool ValueCodec::read(Reader& r, Value& out) {
  Head h;
  if (!r.head(h)) return false;
  // Clearing out removes whatever an earlier read left there. If the head itself fails, out keeps
  // its old content; a failure further in leaves it partly filled.
  out = Value{};
  switch (h.fam) {
    case Family::Nil: out.kind = Value::Kind::Nil; return true;
    case Family::Bool: out.kind = Value::Kind::Bool; out.b = h.u != 0; return true;
    case Family::UInt: out.kind = Value::Kind::UInt; out.u = h.u; return true;
    case Family::SInt: out.kind = Value::Kind::SInt; out.i = h.i; return true;
    case Family::F32: out.kind = Value::Kind::F32; out.f = h.f; return true;
    case Family::F64: out.kind = Value::Kind::F64; out.f = h.f; return true;
    case Family::Str:
      // Invalid text is kept as Bin, which is why append_text can quote every Str that was read
      // here.
      out.kind = utf8_check(h.data, h.len) ? Value::Kind::Str : Value::Kind::Bin;
      out.bytes.assign(h.bytes());
      return true;
    case Family::Bin: out.kind = Value::Kind::Bin; out.bytes.assign(h.bytes()); return true;
    case Family::Ext:
      if (!r.enter()) return false;
      r.leave();
      out.kind = Value::Kind::Ext;
      out.ext_type = h.ext_type;
      out.bytes.assign(h.bytes());
      return true;
    case Family::Array:
      if (!r.enter()) return false;
      out.kind = Value::Kind::Array;
      // The count is only a claim made by the input, so the bytes remaining are passed along as
      // well: each item needs at least one.
      out.items.reserve(cautious_reserve(h.len, r.remaining(), sizeof(Value)));
      for (std::uint32_t k = 0; k < h.len; ++k) {
        // The new element is filled in place. The recursion grows only that element's own lists,
        // so the reference stays valid.
        if (!read(r, out.items.emplace_back())) return false;
      }
      r.leave();
      return true;
    case Family::Map:
      if (!r.enter()) return false;
      out.kind = Value::Kind::Map;
      // A pair takes at least two bytes, hence half of what remains.
      out.entries.reserve(cautious_reserve(h.len, r.remaining() / 2, sizeof(Value::Entry)));
      for (std::uint32_t k = 0; k < h.len; ++k) {
        auto& e = out.entries.emplace_back();
        if (!read(r, e.first) || !read(r, e.second)) return false;
      }
      r.leave();
      return true;
    case Family::Reserved: break;
  }
  return r.type_mismatch(h.marker);
}

// Copies a buffered node and its descendants into a Value. Depth was already checked while the
// tree was built, so nothing is entered here.
bool ValueCodec::read_tree(const Tree& t, std::uint32_t i, Value& out) {
  const Node& n = t.at(i);
  out = Value{};
  switch (n.kind) {
    case NodeKind::Nil: out.kind = Value::Kind::Nil; return true;
    case NodeKind::Bool: out.kind = Value::Kind::Bool; out.b = n.u != 0; return true;
    case NodeKind::F32: out.kind = Value::Kind::F32; out.f = n.f; return true;
    case NodeKind::F64: out.kind = Value::Kind::F64; out.f = n.f; return true;
    case NodeKind::Str: out.kind = Value::Kind::Str; out.bytes.assign(n.bytes()); return true;
    case NodeKind::Bytes: out.kind = Value::Kind::Bin; out.bytes.assign(n.bytes()); return true;
    case NodeKind::Ext:
      out.kind = Value::Kind::Ext;
      out.ext_type = n.ext_type;
      out.bytes.assign(n.bytes());
      return true;
    case NodeKind::Array: {
      out.kind = Value::Kind::Array;
      std::uint32_t j = t.first_child(i);
      for (std::uint32_t k = 0; k < n.count; ++k, j = t.next(j)) {
        if (!read_tree(t, j, out.items.emplace_back())) return false;
      }
      return true;
    }
    case NodeKind::Map: {
      out.kind = Value::Kind::Map;
      std::uint32_t j = t.first_child(i);
      for (std::uint32_t k = 0; k < n.count; ++k) {
        auto& e = out.entries.emplace_back();
        // The value follows the key's whole subtree, and the next key follows the value's, so both
        // steps go through next() rather than adding one.
        std::uint32_t v = t.next(j);
        if (!read_tree(t, j, e.first) || !read_tree(t, v, e.second)) return false;
        j = t.next(v);
      }
      return true;
    }
    // Only the integer kinds are left. Their written width is dropped here, leaving just signed or
    // unsigned.
    default:
      if (n.is_unsigned()) {
        out.kind = Value::Kind::UInt;
        out.u = n.u;
      } else {
        out.kind = Value::Kind::SInt;
        out.i = n.i;
      }
      return true;
  }
}

void ValueCodec::write(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil: w.nil(); return;
    case Value::Kind::Bool: w.boolean(v.b); return;
    case Value::Kind::UInt: w.uinteger(v.u); return;
    case Value::Kind::SInt: w.sinteger(v.i); return;
    case Value::Kind::F32:
    // Both float kinds are written as f64. Widening is exact, so the number is unchanged, but an
    // F32 reads back as F64.
    case Value::Kind::F64: w.f64(v.f); return;
    case Value::Kind::Str: w.str(v.bytes); return;
    case Value::Kind::Bin:
      w.bin({reinterpret_cast<const std::uint8_t*>(v.bytes.data()), v.bytes.size()});
      return;
    case Value::Kind::Ext: {
      // ext 8/16/32 by length, then the type byte and the payload.
      std::string& o = w.out();
      // The length form is chosen by size alone, so even a payload of 1, 2, 4, 8 or 16 bytes uses
      // ext 8 rather than a fixed form.
      std::size_t n = v.bytes.size();
      if (n <= 0xff) {
        o.push_back('\xc7');
        o.push_back(static_cast<char>(n));
      } else if (n <= 0xffff) {
        o.push_back('\xc8');
        // Lengths go high byte first, and each cast keeps the low eight bits: 300 is written as 01
        // 2c.
        o.push_back(static_cast<char>(n >> 8));
        o.push_back(static_cast<char>(n));
      } else {
        o.push_back('\xc9');
        for (int k = 3; k >= 0; --k) o.push_back(static_cast<char>(n >> (8 * k)));
      }
      o.push_back(static_cast<char>(v.ext_type));
      o.append(v.bytes);
      return;
    }
    case Value::Kind::Array:
      w.array_header(static_cast<std::uint32_t>(v.items.size()));
      for (const Value& e : v.items) write(w, e);
      return;
    case Value::Kind::Map:
      w.map_header(static_cast<std::uint32_t>(v.entries.size()));
      for (const auto& [k, e] : v.entries) {
        write(w, k);
        write(w, e);
      }
      return;
  }
}

// Appends the same text that render_value gives for the item this value was read from, without
// clearing what out already holds.
void Value::append_text(std::string& out) const {
  auto bytes_list = [&](std::string_view b) {
    // The bytes are viewed as unsigned, so 0xff prints as 255 and not as a negative number.
    append_byte_list(out, reinterpret_cast<const std::uint8_t*>(b.data()), static_cast<std::uint32_t>(b.size()));
  };
  switch (kind) {
    case Kind::Nil: out += "nil"; return;
    case Kind::Bool: out += b ? "true" : "false"; return;
    case Kind::UInt: out += std::to_string(u); return;
    case Kind::SInt: out += std::to_string(i); return;
    case Kind::F32: append_float(out, static_cast<float>(f)); return;
    case Kind::F64: append_float(out, f); return;
    case Kind::Str: append_quoted(out, bytes); return;
    case Kind::Bin: bytes_list(bytes); return;
    case Kind::Ext:
      out += '[';
      out += std::to_string(ext_type);
      out += ", ";
      bytes_list(bytes);
      out += ']';
      return;
    case Kind::Array:
      out += '[';
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        items[k].append_text(out);
      }
      out += ']';
      return;
    case Kind::Map:
      out += '{';
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k) out += ", ";
        entries[k].first.append_text(out);
        out += ": ";
        entries[k].second.append_text(out);
      }
      out += '}';
      return;
  }
}

std::string Value::text() const {
  std::string s;
  append_text(s);
  return s;
}

}  // namespace velvona::codec
