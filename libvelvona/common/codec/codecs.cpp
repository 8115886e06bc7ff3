// The non-template halves of the record codecs: texts and enumerations.

#include "velvona/codec/record.h"

namespace velvona::codec {

// Takes one item as text. Both str and bin qualify if their bytes are valid UTF-8, but they fail
// differently: a bad str gives the UTF-8 error, a bad bin an "invalid value" that names what was
// expected. On success out is a view into the reader's input, so it must not outlive that buffer.
bool read_text_view_general(Reader& r, std::string_view& out, std::string_view expected) {
  Head h;
  if (!r.head(h)) return false;
  switch (h.fam) {
    case Family::Str:
      if (!utf8_check(h.data, h.len)) return r.utf8_error(h);
      out = h.bytes();
      return true;
    case Family::Bin:
      if (!utf8_check(h.data, h.len)) return r.invalid_value(h, expected);
      out = h.bytes();
      return true;
    case Family::Array:
    case Family::Map:
    case Family::Ext:
      // The container is entered before its type is refused, so if enter() fails, its error is the
      // one reported rather than the type error.
      if (!r.enter()) return false;
      return r.invalid_type(h, expected);
    default:
      return r.invalid_type(h, expected);
  }
}

// The same rule for a buffered node. Str nodes were checked when the tree was built, so only Bytes
// nodes are checked here. On false, out is unchanged and no error is recorded.
bool tree_text_view(const Node& n, std::string_view& out) {
  if (n.kind == NodeKind::Str || (n.kind == NodeKind::Bytes && utf8_check(n.data, n.count))) {
    out = n.bytes();
    return true;
  }
  return false;
}

std::string fixed_array_text(std::size_t n) { return "an array of length " + std::to_string(n); }

std::string enum_text(std::string_view name) {
  std::string s = "enum ";
  s += name;
  return s;
}

namespace {

std::string index_text(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

// The variant named by one item: text, bin, or unsigned index.
int read_variant_id(Reader& r, const EnumDesc& d) {
  // Gives the variant's position in d.texts, or -1 with the error already set in r. With three
  // variants, index 2 gives 2, while index 3 fails against "variant index 0 <= i < 3".
  Head h;
  if (!r.head(h)) return -1;
  std::size_t count = d.texts.size();
  switch (h.fam) {
    case Family::Str: {
      std::size_t k = match_name(h.bytes(), d.texts);
      if (k < count) return static_cast<int>(k);
      // A str that is not UTF-8 is offered as bytes first; when those name
      // no variant either, the fault reported is the UTF-8 one.
      if (!utf8_check(h.data, h.len)) {
        r.utf8_error(h);
      } else {
        r.unknown_variant(h.bytes(), d.texts);
      }
      return -1;
    }
    case Family::Bin: {
      std::size_t k = match_name(h.bytes(), d.texts);
      if (k < count) return static_cast<int>(k);
      // The bytes may not be UTF-8, so the message carries the lossy form and stays readable text.
      r.unknown_variant(utf8_lossy(h.bytes()), d.texts);
      return -1;
    }
    case Family::UInt:
      if (h.u < count) return static_cast<int>(h.u);
      r.invalid_value(h, index_text(count));
      return -1;
    case Family::Array:
    case Family::Map:
    case Family::Ext:
      if (!r.enter()) return -1;
      r.invalid_type(h, "variant identifier");
      return -1;
    default:
      r.invalid_type(h, "variant identifier");
      return -1;
  }
}

}  // namespace

// Peeking leaves the marker in place, so read_variant_id can still read a bare name or index from
// its start. Only a map is opened here, and it must hold exactly one entry.
int read_enum_index(Reader& r, const EnumDesc& d) {
  std::uint8_t m = 0;
  if (!r.peek(m)) return -1;
  if (family_of(m) != Family::Map) return read_variant_id(r, d);
  // {variant: nil}
  Head h;
  if (!r.head(h)) return -1;
  if (h.len != 1) {
    r.length_mismatch(h.len);
    return -1;
  }
  int idx = read_variant_id(r, d);
  if (idx < 0) return -1;
  std::uint8_t v = 0;
  if (!r.peek(v)) return -1;
  // 0xc0 is the nil marker. Any other value is refused, so a variant that carries data cannot pass
  // as a plain one.
  if (v != 0xc0) {
    r.type_mismatch(v);
    return -1;
  }
  Head nil;
  r.head(nil);
  return idx;
}

// The buffered counterpart of read_enum_index. It has no reader to report to, so -1 is the whole
// failure signal.
int tree_enum_index(const Tree& t, std::uint32_t i, const EnumDesc& d) {
  const Node& n = t.at(i);
  std::size_t count = d.texts.size();
  // A bare Bytes node names a variant only when the descriptor allows it; as the key of a
  // one-entry map, Bytes is accepted regardless.
  if (n.kind == NodeKind::Str || (d.bytes_name_buffered && n.kind == NodeKind::Bytes)) {
    std::size_t k = match_name(n.bytes(), d.texts);
    return k < count ? static_cast<int>(k) : -1;
  }
  if (n.kind != NodeKind::Map || n.count != 1) return -1;
  std::uint32_t key = t.first_child(i);
  const Node& kn = t.at(key);
  if (t.at(t.next(key)).kind != NodeKind::Nil) return -1;
  // Starting at count means "no match": a key of any kind not handled below, U16 and U32 included,
  // ends as -1.
  std::size_t k = count;
  if (kn.kind == NodeKind::Str || kn.kind == NodeKind::Bytes) {
    k = match_name(kn.bytes(), d.texts);
  } else if (kn.kind == NodeKind::U8 || kn.kind == NodeKind::U64) {
    k = kn.u;
  }
  return k < count ? static_cast<int>(k) : -1;
}

}  // namespace velvona::codec
