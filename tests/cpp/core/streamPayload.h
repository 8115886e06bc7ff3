#pragma once
// Stream payloads the index builders accept: every element of a kind as the
// one-character text "1" (a five-level element as five of them), behind
// the kind's header. Enough for routing; the decoders have their own tests.

#include <cstdint>
#include <vector>

#include "velvona/stream/messageKinds.h"

namespace velvona::testing {

template <std::size_t N>
std::vector<std::uint8_t> stream_payload(const stream::KindTable<N> &t, char c = '1') {
  std::vector<std::uint8_t> p;
  if (t.header == stream::HeaderForm::FixArray) {
    p.push_back(static_cast<std::uint8_t>(0x90 | N));
  } else {
    p = {0xdc, 0x00, static_cast<std::uint8_t>(N)};
  }
  auto text = [&] {
    p.push_back(0xa1);
    p.push_back(static_cast<std::uint8_t>(c));
  };
  for (const stream::Element &e : t.elements) {
    if (stream::is_levels(e.enc)) {
      p.push_back(stream::kLevelsHeader);
      for (std::size_t k = 0; k < stream::kLevels; ++k) text();
    } else {
      text();
    }
  }
  return p;
}

}  // namespace velvona::testing
