#include "base64.h"

#include <fmt/format.h>

namespace velvona::detail {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string bad_symbol(char c, std::size_t at) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(static_cast<unsigned char>(c)),
                     at);
}

// Decodes `body` (no padding) whose length must not be 1 mod 4.
std::optional<std::vector<std::uint8_t>> decode_body(std::string_view body, bool url,
                                                     std::string *why) {
  if (body.size() % 4 == 1) {
    if (why) *why = "Invalid input length.";
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < body.size(); ++k) {
    int v = value_of(body[k], url);
    if (v < 0) {
      if (why) *why = bad_symbol(body[k], k);
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    if (why) *why = fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<int>(static_cast<unsigned char>(body.back())),
                                body.size() - 1);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    std::uint32_t v = (bytes[k] << 16) | (bytes[k + 1] << 8) | bytes[k + 2];
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += kStd[v & 63];
  }
  if (std::size_t rest = bytes.size() - k; rest > 0) {
    std::uint32_t v = bytes[k] << 16;
    if (rest == 2) v |= bytes[k + 1] << 8;
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += rest == 2 ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string *why) {
  if (text.size() % 4 != 0) {
    if (why) *why = "Invalid padding";
    return std::nullopt;
  }
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '=') {
      if (why) *why = bad_symbol(body[k], k);
      return std::nullopt;
    }
  }
  // With the padding stripped the body length fixes how much padding there
  // must have been; the check in decode_body rejects 1 mod 4.
  return decode_body(body, false, why);
}

std::optional<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text,
                                                                std::string *why) {
  return decode_body(text, true, why);
}

}  // namespace velvona::detail
