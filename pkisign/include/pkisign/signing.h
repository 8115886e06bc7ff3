#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkisign/caSigner.h"
#include "pkisign/signerError.h"

namespace velvona::pkisign {

// The PKCS#7 SignedData of data, content embedded and signed byte for byte,
// with the signer's certificate and no other, as one line of base64 (the
// DER form, standard alphabet, "=" padding). Any thread; only reads signer.
SignerResult<std::string> sign(const CaSigner& signer, std::span<const std::uint8_t> data);
SignerResult<std::string> sign(const CaSigner& signer, std::string_view data);

// sign() over the identity text followed by the seconds since the Unix
// epoch in decimal, percent-encoded (only letters and digits stay as they
// are). The overload with `now` is the same over a given clock reading.
SignerResult<std::string> sign_timestamped(const CaSigner& signer);
SignerResult<std::string> sign_timestamped(const CaSigner& signer,
                                           std::chrono::system_clock::time_point now);

// Every byte that is not an ASCII letter or digit becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace velvona::pkisign
