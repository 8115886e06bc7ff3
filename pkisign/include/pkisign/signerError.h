#pragma once

#include <string>
#include <string_view>

#include "velvona/result.h"

namespace velvona::pkisign {

// Every failure of the signing primitives: the kind, and the text that its
// detail is put into. "{}" marks where the detail goes; a kind without "{}"
// carries no detail. The core library quotes text() as its error reason.
#define VN_SIGNER_ERRORS(X)                                 \
  X(OpenSsl, "OpenSSL Error {}")                            \
  X(SystemTime, "SystemTime Error {}")                      \
  X(DatetimeParse, "Datetime Parse Error {}")               \
  X(ReadFile, "ReadFile Error {}")                          \
  X(CaPasswordIncorrect, "Ca Password Incorrect {}")        \
  X(CertNotFound, "Cert Not Found")                         \
  X(PKeyNotFound, "PKey Not Found")                         \
  X(CertPersonIdNotFound, "Cert Person ID Not Found")

enum class SignerErrorKind {
#define VN_SIGNER_ERROR_ENUM(name, text) name,
  VN_SIGNER_ERRORS(VN_SIGNER_ERROR_ENUM)
#undef VN_SIGNER_ERROR_ENUM
};

struct SignerError {
  SignerErrorKind kind;
  // OpenSsl, CaPasswordIncorrect: the OpenSSL error queue's text;
  // ReadFile: "<system message> (os error <errno>)"; SystemTime,
  // DatetimeParse: the conversion's complaint; empty for the others.
  std::string detail;

  std::string text() const;
};

// Name of the kind as written in the table ("OpenSsl", "ReadFile", ...).
std::string_view signer_error_name(SignerErrorKind kind);

namespace detail {
// A table text with its "{}" replaced by detail; a text without "{}" as it is.
std::string fill_detail(std::string_view text, std::string_view detail);
}  // namespace detail

// Empties the calling thread's OpenSSL error queue into an error of `kind`,
// so that no later call sees stale entries. The queue's entries read oldest
// first, each in OpenSSL's one-line form, joined by ", "; an empty queue
// reads "OpenSSL error".
SignerError take_openssl_error(SignerErrorKind kind = SignerErrorKind::OpenSsl);

template <class T>
using SignerResult = Result<T, SignerError>;

}  // namespace velvona::pkisign
