#pragma once
// The buffered value a two-form reply element is read into before its forms
// are tried, so that the wire is read once however many forms are tried.
//
// Encoding: the nodes of one item in preorder in one vector. A container's
// children follow it directly; node i's `span` counts the nodes of its whole
// subtree, so its next sibling is i + span. Maps store key, value, key,
// value. Integers keep the width and sign they were written with (a positive
// fixint counts as U8, a negative fixint as I8), because only some written
// forms may select a field. Text and bytes are views into the input buffer.

#include <cstdint>
#include <string_view>
#include <vector>

#include "velvona/codec/reader.h"

namespace velvona::codec {

enum class NodeKind : std::uint8_t {
  Nil, Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Str, Bytes, Array, Map, Ext,
};

struct Node {
  NodeKind kind = NodeKind::Nil;
  std::int8_t ext_type = 0;
  std::uint32_t count = 0;  // elements, entries, or payload bytes
  std::uint32_t span = 1;
  std::uint64_t u = 0;  // unsigned value, or 1/0 for Bool
  std::int64_t i = 0;
  double f = 0;
  const std::uint8_t* data = nullptr;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), count}; }
  bool is_unsigned() const { return kind >= NodeKind::U8 && kind <= NodeKind::U64; }
  bool is_signed() const { return kind >= NodeKind::I8 && kind <= NodeKind::I64; }
};

class Tree {
 public:
  // Reads one item whole from `r` (depth budget applies). A str that is not
  // UTF-8 becomes a Bytes node.
  bool build(Reader& r);
  void clear() { nodes_.clear(); }
  // Drops the nodes, and their memory when one large item left much behind.
  void trim() {
    nodes_.clear();
    if (nodes_.capacity() > 65536) nodes_.shrink_to_fit();
  }

  const Node& at(std::uint32_t i) const { return nodes_[i]; }
  std::uint32_t first_child(std::uint32_t i) const { return i + 1; }
  std::uint32_t next(std::uint32_t i) const { return i + nodes_[i].span; }
  bool empty() const { return nodes_.empty(); }

 private:
  bool node(Reader& r);
  std::vector<Node> nodes_;
};

// A text or bytes key matched against the names, or an integer key written
// as U8 or U64 taken as an index; names.size() for an unknown key, -1 for a
// key that fails the form.
int tree_field_key(const Node& key, std::span<const std::string_view> names);

}  // namespace velvona::codec
