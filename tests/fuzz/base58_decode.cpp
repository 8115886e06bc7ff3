// Any text either fails to decode with the position of a character outside
// the alphabet, or decodes to bytes that encode back to the same text.
#include "velvona/base58.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string error;
  const auto bytes = velvona::base58_try_decode(text, &error);
  if (!bytes) {
    if (error.rfind("invalid base58 character ", 0) != 0) std::abort();
    try {
      velvona::base58_decode(text);
      std::abort();  // the throwing form must agree
    } catch (const velvona::Base58Error &e) {
      if (e.position() >= size || error != e.what()) std::abort();
    }
    return 0;
  }
  if (velvona::base58_encode(*bytes) != text) std::abort();
  // And the other way: bytes to text to bytes.
  const std::span<const std::uint8_t> raw(data, size);
  if (velvona::base58_decode(velvona::base58_encode(raw)) !=
      std::vector<std::uint8_t>(raw.begin(), raw.end()))
    std::abort();
  return 0;
}
