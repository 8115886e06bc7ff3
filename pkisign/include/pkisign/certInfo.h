#pragma once

#include <openssl/types.h>

#include <chrono>
#include <compare>
#include <string>

#include "pkisign/signerError.h"

namespace velvona::pkisign {

// A certificate time in UTC to the whole second.
struct UtcDateTime {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;

  std::chrono::sys_days date() const;
  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// The certificate's notAfter in UTC.
SignerResult<UtcDateTime> cert_not_after(const X509* cert);

// The person id of the certificate's subject: its first common name up to
// the first "-" (the whole name when it has none).
SignerResult<std::string> cert_common_name(const X509* cert);

}  // namespace velvona::pkisign
