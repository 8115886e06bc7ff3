#include "velvona/base58.h"

#include <fmt/format.h>

#include <algorithm>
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

// Both directions convert one big number between bases. Working in wide
// limbs (base 2^32 one way, base 58^5 the other) and feeding several input
// digits per pass cuts the quadratic inner loop about twenty times against
// digit-by-digit arithmetic, which keeps the longest record a login signs
// within a millisecond.
constexpr std::uint32_t kPow58[] = {1, 58, 3364, 195112, 11316496, 656356768};
constexpr std::uint64_t kLimb58 = 656356768;  // 58^5
constexpr int kLimb58Digits = 5;

std::vector<std::uint8_t> decode_valid(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // The number in base 2^32, least significant limb first.
  std::vector<std::uint32_t> limbs;
  limbs.reserve((text.size() - zeros) * 733 / 4000 + 2);  // log(58)/log(256) bytes per digit
  for (std::size_t i = zeros; i < text.size();) {
    const std::size_t k = std::min<std::size_t>(5, text.size() - i);
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < k; ++j) {
      carry = carry * 58 + static_cast<std::uint64_t>(kDigits[static_cast<unsigned char>(text[i + j])]);
    }
    i += k;
    const std::uint64_t mult = kPow58[k];
    for (auto &limb : limbs) {
      carry += std::uint64_t{limb} * mult;
      limb = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry));
      carry >>= 32;
    }
  }
  std::vector<std::uint8_t> out(zeros, 0);
  out.reserve(zeros + limbs.size() * 4);
  bool leading = true;
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      auto b = static_cast<std::uint8_t>(*it >> shift);
      if (leading && b == 0) continue;
      leading = false;
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The number in base 58^5, least significant limb first, fed four bytes
  // a pass: a limb below 2^30 shifted by 32 bits plus the carry stays
  // within 64 bits, and the division by the constant is a multiplication.
  std::vector<std::uint32_t> limbs;
  limbs.reserve((bytes.size() - zeros) * 138 / 500 + 2);  // log(256)/log(58) digits per byte
  for (std::size_t i = zeros; i < bytes.size();) {
    const std::size_t k = std::min<std::size_t>(4, bytes.size() - i);
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < k; ++j) carry = (carry << 8) | bytes[i + j];
    i += k;
    const unsigned shift = static_cast<unsigned>(8 * k);
    for (auto &limb : limbs) {
      carry += std::uint64_t{limb} << shift;
      limb = static_cast<std::uint32_t>(carry % kLimb58);
      carry /= kLimb58;
    }
    while (carry) {
      limbs.push_back(static_cast<std::uint32_t>(carry % kLimb58));
      carry /= kLimb58;
    }
  }
  std::string digits;  // least significant first
  digits.reserve(limbs.size() * kLimb58Digits);
  for (std::size_t n = 0; n < limbs.size(); ++n) {
    std::uint32_t limb = limbs[n];
    const bool top = n + 1 == limbs.size();
    for (int d = 0; d < kLimb58Digits && (!top || limb); ++d) {
      digits += kAlphabet[limb % 58];
      limb /= 58;
    }
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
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
