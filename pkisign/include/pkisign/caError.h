#pragma once

#include <string>
#include <string_view>

#include "velvona/result.h"
#include "pkisign/signerError.h"

namespace velvona::pkisign {

// The failures of CA activation and of signing with an activated
// certificate. Each kind is one variant of the core library's ClientError
// of the same name, with the same text; "{}" marks where the detail goes.
#define VN_CA_ERRORS(X)                                         \
  X(CaError, "CA error: {}")                                    \
  X(CaExpired, "Ca has expired!")                               \
  X(CaPasswordError, "Ca Password Incorrect")                   \
  X(CaNotActivated, "CA not activated for person_id: {}")       \
  X(PublicIpNotAvailable, "Public IP not available")

enum class CaErrorKind {
#define VN_CA_ERROR_ENUM(name, text) name,
  VN_CA_ERRORS(VN_CA_ERROR_ENUM)
#undef VN_CA_ERROR_ENUM
};

struct CaError {
  CaErrorKind kind;
  // CaError: the reason (a SignerError's text); CaNotActivated: the person
  // id looked up; empty for the others.
  std::string detail;

  std::string text() const;
};

std::string_view ca_error_name(CaErrorKind kind);

// A signer failure as the CA services report it: CaError with its text.
CaError ca_error_from(const SignerError& e);

template <class T>
using CaResult = Result<T, CaError>;

}  // namespace velvona::pkisign
