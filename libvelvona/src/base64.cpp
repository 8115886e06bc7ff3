#include "base64.h"

#include <fmt/format.h>
#include <sodium.h>

namespace velvona::detail {

namespace {

// libsodium stops at the first character it cannot take (and after the
// padding), and fails on a wrong padding or non-zero trailing bits; a text
// is accepted only when it was read to its end.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, int variant,
                                                std::string *why) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char *end = nullptr;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                                   &end, variant);
  const std::size_t at = static_cast<std::size_t>(end - text.data());
  if (rc == 0 && at == text.size()) {
    out.resize(len);
    return out;
  }
  if (why) {
    // Where it stopped short, the character there is the fault, unless it
    // is padding that the bits before it did not allow.
    const bool stopped = at < text.size() && (rc == 0 || text[at] != '=');
    *why = stopped ? fmt::format("Invalid symbol {}, offset {}.",
                                 static_cast<int>(static_cast<unsigned char>(text[at])), at)
                   : std::string("Invalid padding or last symbol");
  }
  return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();  // the terminating NUL the length counts
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string *why) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL, why);
}

std::optional<std::vector<std::uint8_t>> base64url_decode_nopad(std::string_view text,
                                                                std::string *why) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING, why);
}

}  // namespace velvona::detail
