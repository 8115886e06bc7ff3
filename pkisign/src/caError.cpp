/*
 * Finds the name and message of a CA error kind in a table whose row order must match the kinds'
 * numeric values, and wraps signer errors as CA errors.
 */
#include "pkisign/caError.h"

#include <array>

namespace velvona::pkisign {

namespace {

struct Row {
  std::string_view name;
  std::string_view text;
};

constexpr std::array kRows = {
#define VN_CA_ERROR_ROW(name, text) Row{#name, text},
    VN_CA_ERRORS(VN_CA_ERROR_ROW)
#undef VN_CA_ERROR_ROW
};

}  // namespace

std::string_view ca_error_name(CaErrorKind kind) {
  return kRows[static_cast<std::size_t>(kind)].name;
}

std::string CaError::text() const {
  return detail::fill_detail(kRows[static_cast<std::size_t>(kind)].text, detail);
}

// The signer's own kind is dropped here; only its finished text travels on, as the detail.
CaError ca_error_from(const SignerError& e) { return CaError{CaErrorKind::CaError, e.text()}; }

}  // namespace velvona::pkisign
