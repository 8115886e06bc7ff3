/*
 * Turns signer error kinds into names and messages, and drains OpenSSL's error queue into text.
 * The table is built from the same macro list as the enum, so a kind's value is its row index.
 * Draining also keeps the packed codes, for callers that must tell one cause from another.
 */
#include "pkisign/signerError.h"

#include "opensslQueue.h"

#include <openssl/err.h>

#include <array>
#include <cstdio>

namespace velvona::pkisign {

namespace {

struct Row {
  std::string_view name;
  std::string_view text;
};

constexpr std::array kRows = {
#define VN_SIGNER_ERROR_ROW(name, text) Row{#name, text},
    VN_SIGNER_ERRORS(VN_SIGNER_ERROR_ROW)
#undef VN_SIGNER_ERROR_ROW
};

// One queue entry as OpenSSL prints it:
// error:<code>:<library>:<function>:<reason>:<file>:<line>[:<data>]
std::string entry_text(unsigned long code, const char* file, int line, const char* func,
                       const char* data, int flags) {
  // At most 6 characters, 16 hex digits of a 64-bit code and the final NUL, 23 bytes in all, so
  // nothing is cut off.
  char head[32];
  std::snprintf(head, sizeof head, "error:%08lX", code);
  const char* lib = ERR_lib_error_string(code);
  const char* reason = ERR_reason_error_string(code);
  std::string out = head;
  out += ':';
  out += lib ? lib : "unknown library";
  out += ':';
  out += func ? func : "";
  out += ':';
  if (reason) {
    out += reason;
  } else {
    char r[32];
    std::snprintf(r, sizeof r, "reason(%lu)", static_cast<unsigned long>(ERR_GET_REASON(code)));
    out += r;
  }
  out += ':';
  out += file ? file : "";
  out += ':';
  out += std::to_string(line);
  // The data may be read as a string only when its flags mark it as text.
  if (data && *data && (flags & ERR_TXT_STRING)) {
    out += ':';
    out += data;
  }
  return out;
}

}  // namespace

std::string_view signer_error_name(SignerErrorKind kind) {
  return kRows[static_cast<std::size_t>(kind)].name;
}

std::string SignerError::text() const {
  return detail::fill_detail(kRows[static_cast<std::size_t>(kind)].text, detail);
}

// "ReadFile Error {}" with detail "x" becomes "ReadFile Error x". Only the first marker is
// replaced, and braces inside the detail stay as they are.
std::string detail::fill_detail(std::string_view text, std::string_view detail) {
  std::size_t at = text.find("{}");
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out += detail;
  out += text.substr(at + 2);
  return out;
}

namespace detail {

QueueSnapshot take_queue() {
  QueueSnapshot q;
  const char *file = nullptr, *func = nullptr, *data = nullptr;
  int line = 0, flags = 0;
  // Each call removes the oldest entry and returns 0 once the queue is empty. The pointers it
  // fills are not ours to free, so entry_text() copies what they point to before the next round.
  while (unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
    if (!q.text.empty()) q.text += ", ";
    q.text += entry_text(code, file, line, func, data, flags);
    q.codes.push_back(code);
  }
  if (q.text.empty()) q.text = "OpenSSL error";
  return q;
}

}  // namespace detail

SignerError take_openssl_error(SignerErrorKind kind) {
  return SignerError{kind, detail::take_queue().text};
}

}  // namespace velvona::pkisign
