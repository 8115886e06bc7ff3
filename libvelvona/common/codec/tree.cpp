/*
 * Buffers one item and everything inside it as a flat list of nodes, so that it can be examined
 * more than once. Each node is stored before its children, and its span counts itself and all its
 * descendants. String and byte nodes point into the reader's input, which must therefore outlive
 * the tree.
 */
#include "velvona/codec/tree.h"

#include "velvona/codec/text.h"

namespace velvona::codec {

bool Tree::build(Reader& r) {
  // Earlier nodes are dropped first. A failed build leaves a partial list with unset spans, so the
  // tree is usable only after true.
  nodes_.clear();
  return node(r);
}

bool Tree::node(Reader& r) {
  Head h;
  if (!r.head(h)) return false;
  // Kept as an index because the list grows while the children are read.
  std::size_t at = nodes_.size();
  Node n;
  switch (h.fam) {
    case Family::Nil: n.kind = NodeKind::Nil; break;
    case Family::Bool: n.kind = NodeKind::Bool; n.u = h.u; break;
    case Family::UInt:
      // The written width is kept, not just the value, because tree_field_key and tree_enum_index
      // accept only some widths.
      n.kind = h.marker <= 0xcc ? NodeKind::U8
               : h.marker == 0xcd ? NodeKind::U16
               : h.marker == 0xce ? NodeKind::U32
                                  : NodeKind::U64;
      n.u = h.u;
      break;
    case Family::SInt:
      n.kind = (h.marker >= 0xe0 || h.marker == 0xd0) ? NodeKind::I8
               : h.marker == 0xd1 ? NodeKind::I16
               : h.marker == 0xd2 ? NodeKind::I32
                                  : NodeKind::I64;
      n.i = h.i;
      break;
    case Family::F32: n.kind = NodeKind::F32; n.f = h.f; break;
    case Family::F64: n.kind = NodeKind::F64; n.f = h.f; break;
    case Family::Str:
      // A str that is not UTF-8 becomes Bytes, so later code can take a Str node as valid text.
      n.kind = utf8_check(h.data, h.len) ? NodeKind::Str : NodeKind::Bytes;
      n.data = h.data;
      n.count = h.len;
      break;
    case Family::Bin:
      n.kind = NodeKind::Bytes;
      n.data = h.data;
      n.count = h.len;
      break;
    case Family::Ext:
      n.kind = NodeKind::Ext;
      n.ext_type = h.ext_type;
      n.data = h.data;
      n.count = h.len;
      if (!r.enter()) return false;
      r.leave();
      break;
    case Family::Array:
    case Family::Map:
      n.kind = h.fam == Family::Array ? NodeKind::Array : NodeKind::Map;
      n.count = h.len;
      break;
    case Family::Reserved:
      return r.type_mismatch(h.marker);
  }
  nodes_.push_back(n);
  if (n.kind == NodeKind::Array || n.kind == NodeKind::Map) {
    if (!r.enter()) return false;
    // Doubling is done in 64 bits, since a map count above 2^31 - 1 would overflow 32.
    std::uint64_t items = n.kind == NodeKind::Array ? n.count : std::uint64_t{n.count} * 2;
    for (std::uint64_t k = 0; k < items; ++k) {
      if (!node(r)) return false;
    }
    r.leave();
  }
  // Set last, when all descendants are in place: for [1, 2] the array's span is 3.
  nodes_[at].span = static_cast<std::uint32_t>(nodes_.size() - at);
  return true;
}

// Gives the field's index, the number of names for a U8 or U64 index out of range, or -1 for other
// kinds of key. No error is recorded.
int tree_field_key(const Node& key, std::span<const std::string_view> names) {
  switch (key.kind) {
    case NodeKind::Str:
    case NodeKind::Bytes:
      return static_cast<int>(match_name(key.bytes(), names));
    case NodeKind::U8:
    case NodeKind::U64:
      return key.u < names.size() ? static_cast<int>(key.u) : static_cast<int>(names.size());
    default:
      return -1;
  }
}

}  // namespace velvona::codec
