// The lookup shared by the codec's parameter tables: each table is an array
// of rules with a `type` (an enum of small numbers) and a `mark` (written
// with bit 7); the index finds the rule of a type read from the wire.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename Rule, size_t Types>
class _mqClient_dmfRuleIndex {
 public:
  template <size_t N>
  constexpr explicit _mqClient_dmfRuleIndex(const Rule (&rules)[N]) {
    for (const Rule &r : rules) byType_[(size_t)r.type] = &r;
  }
  // Null for a type without a rule.
  constexpr const Rule *find(uint32_t type) const { return type < Types ? byType_[type] : nullptr; }
  // The type byte this system writes for the type: bit 7 is the mark in
  // all three encodings (header, client-control and control parameters).
  template <typename Type>
  constexpr uint8_t wireByte(Type t) const {
    const Rule *r = find((uint32_t)t);
    return (uint8_t)((uint8_t)t | (r && r->mark ? kMark : 0));
  }

 private:
  static constexpr uint8_t kMark = 0x80;
  const Rule *byType_[Types] = {};
};
