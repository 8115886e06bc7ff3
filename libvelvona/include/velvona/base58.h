#pragma once

// Base58 with the Bitcoin alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz": the bytes
// read as one big-endian number written in base 58, each leading zero byte
// written as one '1'.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velvona {

std::string base58_encode(std::span<const std::uint8_t> bytes);

// A character outside the alphabet. what() reads, for example,
// "invalid base58 character '0' at position 3" (a byte that is not printable
// ASCII shows as 0xNN).
class Base58Error : public std::runtime_error {
 public:
  Base58Error(char character, std::size_t position);
  char character() const noexcept { return character_; }
  std::size_t position() const noexcept { return position_; }

 private:
  char character_;
  std::size_t position_;
};

// Throws Base58Error. The empty text decodes to no bytes.
std::vector<std::uint8_t> base58_decode(std::string_view text);

// The same without throwing: nullopt when the text is not base58, with the
// error left in *error when one is given.
std::optional<std::vector<std::uint8_t>> base58_try_decode(std::string_view text,
                                                           std::string *error = nullptr);

}  // namespace velvona
