#include "velvona/base58.h"

#include <fmt/format.h>

#include <array>

namespace velvona {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_digits() {
  std::array<std::int8_t, 256> d{};
  for (auto &x : d) x = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) d[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return d;
}
constexpr auto kDigits = make_digits();

std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

// Index of the first character outside the alphabet, or npos.
std::size_t find_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (kDigits[static_cast<unsigned char>(text[i])] < 0) return i;
  return std::string_view::npos;
}

std::vector<std::uint8_t> decode_valid(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // The number in base 256, least significant byte first; every base-58
  // digit multiplies it by 58 and adds the digit.
  std::vector<std::uint8_t> num;
  num.reserve((text.size() - zeros) * 733 / 1000 + 1);  // log(58)/log(256)
  for (std::size_t i = zeros; i < text.size(); ++i) {
    std::uint32_t carry = static_cast<std::uint32_t>(kDigits[static_cast<unsigned char>(text[i])]);
    for (auto &b : num) {
      carry += std::uint32_t{b} * 58;
      b = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    while (carry) {
      num.push_back(static_cast<std::uint8_t>(carry));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), num.rbegin(), num.rend());
  return out;
}

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The number in base 58, least significant digit first.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);  // log(256)/log(58)
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (auto &d : digits) {
      carry += std::uint32_t{d} << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

Base58Error::Base58Error(char character, std::size_t position)
    : std::runtime_error(fmt::format("invalid base58 character {} at position {}", describe(character), position)),
      character_(character),
      position_(position) {}

std::vector<std::uint8_t> base58_decode(std::string_view text) {
  if (std::size_t bad = find_invalid(text); bad != std::string_view::npos) throw Base58Error(text[bad], bad);
  return decode_valid(text);
}

std::optional<std::vector<std::uint8_t>> base58_try_decode(std::string_view text, std::string *error) {
  if (std::size_t bad = find_invalid(text); bad != std::string_view::npos) {
    if (error) *error = Base58Error(text[bad], bad).what();
    return std::nullopt;
  }
  return decode_valid(text);
}

}  // namespace velvona
