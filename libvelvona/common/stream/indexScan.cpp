#include "velvona/stream/indexScan.h"

namespace velvona::stream {

namespace {

using Kind = MessageIndexErrorKind;

bool refuse(MessageIndexError& err, Kind kind) {
  err.kind = kind;
  return false;
}

// Steps `pos` (< size) over the element whose marker is there; false for a
// marker the scan does not take. The standard rule takes nil and negative
// fixints; the futures/options tick's (`loose`) takes str 16 instead and
// names a refused marker with its position.
bool skip(const std::uint8_t* p, std::size_t size, std::size_t& pos, bool loose, MessageIndexError& err) {
  const std::uint8_t m = p[pos];
  if (m <= 0x7f || m == 0xc2 || m == 0xc3 || (!loose && (m >= 0xe0 || m == 0xc0))) {
    pos += 1;
  } else if (m >= 0xa0 && m <= 0xbf) {
    pos += 1 + (m & 0x1f);
  } else {
    // A length byte past the end: the standard rule calls it a cut payload.
    const Kind cut = loose ? Kind::InvalidFormat : Kind::UnexpectedEnd;
    switch (m) {
      case 0xcc: case 0xd0: pos += 2; break;
      case 0xcd: case 0xd1: pos += 3; break;
      case 0xce: case 0xd2: pos += 5; break;
      case 0xcf: case 0xd3: pos += 9; break;
      case 0xd9:
        if (pos + 1 >= size) return refuse(err, cut);
        pos += 2 + p[pos + 1];
        break;
      case 0xda:
        if (!loose) return refuse(err, Kind::InvalidFormat);
        if (pos + 2 >= size) return refuse(err, cut);
        pos += 3 + ((std::size_t{p[pos + 1]} << 8) | p[pos + 2]);
        break;
      default:
        if (!loose) return refuse(err, Kind::InvalidFormat);
        err.kind = Kind::Parse;
        err.position = pos;
        err.marker = m;
        return false;
    }
  }
  return true;
}

constexpr std::size_t kMaxOffset = 0xffff;

}  // namespace

bool scan_message(std::span<const std::uint8_t> payload, HeaderForm header, std::span<const Element> elements,
                  std::span<std::uint16_t> slots, MessageIndexError& err) {
  const std::uint8_t* p = payload.data();
  const std::size_t size = payload.size();
  const std::size_t n = elements.size();
  std::size_t pos = 3;
  switch (header) {
    case HeaderForm::Array16Counted:
      if (size < 3 || p[0] != 0xdc || ((std::size_t{p[1]} << 8) | p[2]) != n) return refuse(err, Kind::InvalidFormat);
      break;
    case HeaderForm::Array16Loose:
      if (size == 0 || p[0] != 0xdc) return refuse(err, Kind::InvalidFormat);
      break;
    case HeaderForm::Array16:
      if (size == 0) return refuse(err, Kind::UnexpectedEnd);
      if (p[0] != 0xdc) return refuse(err, Kind::InvalidFormat);
      if (size < 3) return refuse(err, Kind::UnexpectedEnd);
      break;
    case HeaderForm::FixArray:
      if (size == 0) return refuse(err, Kind::UnexpectedEnd);
      if (p[0] != (0x90 | n)) return refuse(err, Kind::InvalidFormat);
      pos = 1;
      break;
  }
  const bool loose = header == HeaderForm::Array16Loose;
  // The bid/ask kinds record their last element without looking at it.
  const bool unchecked_last = header == HeaderForm::Array16 || header == HeaderForm::FixArray;
  const Kind cut = loose ? Kind::InvalidFormat : Kind::UnexpectedEnd;
  std::size_t slot = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (is_levels(elements[k].enc)) {
      if (pos >= size) return refuse(err, Kind::UnexpectedEnd);
      if (p[pos] != kLevelsHeader) return refuse(err, Kind::InvalidFormat);
      ++pos;
      for (std::size_t level = 0; level < kLevels; ++level) {
        slots[slot++] = static_cast<std::uint16_t>(pos);
        if (pos >= size) return refuse(err, Kind::UnexpectedEnd);
        if (!skip(p, size, pos, false, err)) return false;
      }
      continue;
    }
    if (pos > kMaxOffset) return refuse(err, Kind::InvalidFormat);
    slots[slot++] = static_cast<std::uint16_t>(pos);
    if (unchecked_last && k + 1 == n) break;
    if (pos >= size) return refuse(err, cut);
    if (!skip(p, size, pos, loose, err)) return false;
  }
  return true;
}

}  // namespace velvona::stream
