#pragma once

// Base64 as the token pool and the proxy's credentials need it, on
// libsodium's codec: the standard alphabet with padding for the sealed
// payload, the URL-safe alphabet without padding for a token's claims.
// Decoding is strict: only canonical text is accepted (the exact padding,
// no characters outside the alphabet, zero trailing bits).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvona::detail {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// nullopt with the reason in *why.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string *why);
std::optional<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text,
                                                                std::string *why);

}  // namespace velvona::detail
