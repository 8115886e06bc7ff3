#pragma once
// The index scan: one forward pass over a stream message payload that only
// checks each element's marker and records where it starts. Values are
// skipped without being read, so forms that an element's decoder later
// refuses (a nil where a number belongs) pass the scan; what the scan
// refuses is a payload whose elements cannot be located: a wrong header,
// a marker of no scalar form, a five-level element that is not a fixarray
// of exactly five items, a payload cut before an element starts, and (in
// the futures/options tick scan, which admits str 16) an element starting
// beyond what a 16-bit offset holds.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "velvona/stream/messageKinds.h"
#include "velvona/stream/streamErrors.h"

namespace velvona::stream {

namespace detail {

inline bool refuse(MessageIndexError& err, MessageIndexErrorKind kind) {
  err.kind = kind;
  return false;
}

using Kind = MessageIndexErrorKind;

// Steps `pos` (< size) over the element whose marker is there; false for a
// marker the scan does not take. The standard rule takes nil and negative
// fixints; the futures/options tick's (`loose`) takes str 16 instead and
// names a refused marker with its position.
inline bool skip(const std::uint8_t* p, std::size_t size, std::size_t& pos, bool loose, MessageIndexError& err) {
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

// A cursor over the payload: its address as a number, so that it may step
// past the end (the next element's test refuses it there) without forming
// a pointer outside the payload.
using Cursor = std::uintptr_t;

inline std::uint8_t marker_at(Cursor at) { return *reinterpret_cast<const std::uint8_t*>(at); }

// Steps the cursor over one element as skip does, trying first the forms
// the broker writes for encoding E: a fixstr for a text, a positive fixint
// or a uint/int 8 to 64 for an integer, false or true for a boolean. A
// kind's elements come in a fixed order, so these tests are predicted, and
// the next position waits on the marker's load for one add: a fixstr's end
// is the cursor less 0x9f plus its marker, and that difference is made
// while the marker loads. Any other form takes the rule above. Always
// inlined: called out of line, the calls of a message's thirty elements
// cost as much as the tests.
template <Encoding E>
[[gnu::always_inline]] inline bool skip_as(const std::uint8_t* p, std::size_t size, Cursor& at, bool loose,
                                           MessageIndexError& err) {
  if constexpr (E == Encoding::Text || E == Encoding::DateText || E == Encoding::TimeText ||
                E == Encoding::DecimalText || E == Encoding::OptionalDecimalText) {
    const Cursor fixstr_base = at - 0x9f;  // + a fixstr's marker (0xa0 + n) = at + 1 + n
    const std::uint8_t m = marker_at(at);
    if (static_cast<std::uint8_t>(m - 0xa0) < 0x20) {
      at = fixstr_base + m;
      return true;
    }
  } else if constexpr (E == Encoding::Boolean) {
    if ((marker_at(at) | 1) == 0xc3) {
      at += 1;
      return true;
    }
  } else {
    const Cursor next = at + 1;
    const std::uint8_t m = marker_at(at);
    if (m <= 0x7f) {
      at = next;
      return true;
    }
    // 0xcc-0xcf and 0xd0-0xd3: a marker and 1, 2, 4 or 8 bytes (the low
    // two bits of the marker count them), as skip steps them under either
    // rule.
    if (static_cast<unsigned>(m) - 0xcc < 8) {
      at = next + (Cursor{1} << (m & 3));
      return true;
    }
  }
  std::size_t pos = at - reinterpret_cast<Cursor>(p);
  const bool ok = skip(p, size, pos, loose, err);
  at = reinterpret_cast<Cursor>(p) + pos;
  return ok;
}

inline constexpr std::size_t kMaxOffset = 0xffff;

// The header check; the position of the first element, or 0 on failure.
// Inlined: each kind's header form and count are constants there.
[[gnu::always_inline]] inline std::size_t scan_header(std::span<const std::uint8_t> payload, HeaderForm header,
                                                      std::size_t count, MessageIndexError& err) {
  const std::uint8_t* p = payload.data();
  const std::size_t size = payload.size();
  switch (header) {
    case HeaderForm::Array16Counted:
      if (size < 3 || p[0] != 0xdc || ((std::size_t{p[1]} << 8) | p[2]) != count) {
        return refuse(err, Kind::InvalidFormat);
      }
      return 3;
    case HeaderForm::Array16Loose:
      if (size == 0 || p[0] != 0xdc) return refuse(err, Kind::InvalidFormat);
      return 3;
    case HeaderForm::Array16:
      if (size == 0) return refuse(err, Kind::UnexpectedEnd);
      if (p[0] != 0xdc) return refuse(err, Kind::InvalidFormat);
      if (size < 3) return refuse(err, Kind::UnexpectedEnd);
      return 3;
    case HeaderForm::FixArray:
      if (size == 0) return refuse(err, Kind::UnexpectedEnd);
      if (p[0] != (0x90 | count)) return refuse(err, Kind::InvalidFormat);
      return 1;
  }
  return refuse(err, Kind::InvalidFormat);
}

}  // namespace detail

namespace detail {

// One payload's place in the element loop.
struct Lane {
  const std::uint8_t* p;
  std::size_t size;
  Cursor base;
  Cursor end;
  Cursor at;
  std::uint16_t* slots;
  MessageIndexError* err;
  bool ok;
};

inline Lane lane_at(const std::uint8_t* p, std::size_t size, std::size_t pos, std::uint16_t* slots,
                    MessageIndexError& err) {
  const Cursor base = reinterpret_cast<Cursor>(p);
  return {p, size, base, base + size, base + pos, slots, &err, true};
}

// The element loop of scan_message, generated per kind, over N payloads
// of the kind at once: element by element, each lane in turn. A scan waits
// on each element's marker before it knows where the next one starts, so
// one payload's scan is a chain of dependent loads; the lanes' chains are
// independent, and each fills the others' waits. With Short, every payload
// is at most kMaxOffset + 1 bytes, so an element that starts inside it
// starts within a 16-bit offset: the two position tests of an element
// become one, and the offset test runs only once it failed.
template <const auto& Table, bool Short, std::size_t N>
[[gnu::always_inline]] inline void scan_lanes(Lane (&lanes)[N]) {
  constexpr std::size_t n = Table.elements.size();
  constexpr HeaderForm header = Table.header;
  constexpr bool loose = header == HeaderForm::Array16Loose;
  // The bid/ask kinds record their last element without looking at it.
  constexpr bool unchecked_last = header == HeaderForm::Array16 || header == HeaderForm::FixArray;
  constexpr Kind cut = loose ? Kind::InvalidFormat : Kind::UnexpectedEnd;
  constexpr auto first = first_slots(Table);
  // Inlined whatever the inliner's budget: called out of line, the lane's
  // fields live in memory, and each element loads and stores them.
  auto element = [&]<std::size_t K>(Lane& l) __attribute__((always_inline)) {
    if (!l.ok) return;
    std::size_t slot = first[K];
    MessageIndexError& err = *l.err;
    Cursor& at = l.at;
    if constexpr (is_levels(Table.elements[K].enc)) {
      if (at >= l.end) return void(l.ok = refuse(err, Kind::UnexpectedEnd));
      if (marker_at(at) != kLevelsHeader) return void(l.ok = refuse(err, Kind::InvalidFormat));
      ++at;
      for (std::size_t level = 0; level < kLevels; ++level) {
        l.slots[slot++] = static_cast<std::uint16_t>(at - l.base);
        if (at >= l.end) return void(l.ok = refuse(err, Kind::UnexpectedEnd));
        constexpr Encoding item =
            Table.elements[K].enc == Encoding::DecimalLevels ? Encoding::DecimalText : Encoding::U64;
        if (!skip_as<item>(l.p, l.size, at, false, err)) return void(l.ok = false);
      }
    } else if constexpr (unchecked_last && K + 1 == n) {
      if (at - l.base > kMaxOffset) return void(l.ok = refuse(err, Kind::InvalidFormat));
      l.slots[slot] = static_cast<std::uint16_t>(at - l.base);
    } else if constexpr (Short) {
      l.slots[slot] = static_cast<std::uint16_t>(at - l.base);
      if (at >= l.end) return void(l.ok = refuse(err, at - l.base > kMaxOffset ? Kind::InvalidFormat : cut));
      if (!skip_as<Table.elements[K].enc>(l.p, l.size, at, loose, err)) l.ok = false;
    } else {
      if (at - l.base > kMaxOffset) return void(l.ok = refuse(err, Kind::InvalidFormat));
      l.slots[slot] = static_cast<std::uint16_t>(at - l.base);
      if (at >= l.end) return void(l.ok = refuse(err, cut));
      if (!skip_as<Table.elements[K].enc>(l.p, l.size, at, loose, err)) l.ok = false;
    }
  };
  auto each_lane = [&]<std::size_t K, std::size_t... L>(std::index_sequence<L...>)
                       __attribute__((always_inline)) { (element.template operator()<K>(lanes[L]), ...); };
  [&]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
    (each_lane.template operator()<K>(std::make_index_sequence<N>{}), ...);
  }(std::make_index_sequence<n>{});
}

template <const auto& Table, bool Short>
bool scan_elements(const std::uint8_t* p, std::size_t size, std::size_t pos,
                   std::span<std::uint16_t, slot_count(Table)> slots, MessageIndexError& err) {
  Lane lanes[1] = {lane_at(p, size, pos, slots.data(), err)};
  scan_lanes<Table, Short, 1>(lanes);
  return lanes[0].ok;
}

}  // namespace detail

// Fills `slots` (slot_count of the kind entries) or fails with `err`. The
// element loop is generated per kind, so the scan does not consult the
// table at run time.
template <const auto& Table>
bool scan_message(std::span<const std::uint8_t> payload, std::span<std::uint16_t, slot_count(Table)> slots,
                  MessageIndexError& err) {
  const std::size_t pos = detail::scan_header(payload, Table.header, Table.elements.size(), err);
  if (pos == 0) return false;
  if (payload.size() <= detail::kMaxOffset + 1)
    return detail::scan_elements<Table, true>(payload.data(), payload.size(), pos, slots, err);
  return detail::scan_elements<Table, false>(payload.data(), payload.size(), pos, slots, err);
}

// scan_message of two payloads of the kind at once (scan_lanes), each
// with the outcome scan_message gives it alone.
template <const auto& Table>
void scan_two(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
              std::span<std::uint16_t, slot_count(Table)> slots_a, std::span<std::uint16_t, slot_count(Table)> slots_b,
              bool& ok_a, MessageIndexError& err_a, bool& ok_b, MessageIndexError& err_b) {
  constexpr std::size_t kShort = detail::kMaxOffset + 1;
  const std::size_t pos_a = detail::scan_header(a, Table.header, Table.elements.size(), err_a);
  const std::size_t pos_b = detail::scan_header(b, Table.header, Table.elements.size(), err_b);
  if (pos_a == 0 || pos_b == 0 || a.size() > kShort || b.size() > kShort) [[unlikely]] {
    ok_a = scan_message<Table>(a, slots_a, err_a);
    ok_b = scan_message<Table>(b, slots_b, err_b);
    return;
  }
  detail::Lane lanes[2] = {detail::lane_at(a.data(), a.size(), pos_a, slots_a.data(), err_a),
                           detail::lane_at(b.data(), b.size(), pos_b, slots_b.data(), err_b)};
  detail::scan_lanes<Table, true, 2>(lanes);
  ok_a = lanes[0].ok;
  ok_b = lanes[1].ok;
}

}  // namespace velvona::stream
