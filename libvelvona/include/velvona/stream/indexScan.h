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

#include <cstdint>
#include <span>

#include "velvona/stream/messageKinds.h"
#include "velvona/stream/streamErrors.h"

namespace velvona::stream {

// Fills `slots` (slot_count of the kind entries) or fails with `err`.
bool scan_message(std::span<const std::uint8_t> payload, HeaderForm header, std::span<const Element> elements,
                  std::span<std::uint16_t> slots, MessageIndexError& err);

}  // namespace velvona::stream
