#include "pkisign/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <vector>

#include "pkiLog.h"

namespace velvona::pkisign {

namespace {

void debug(const char* step) { VN_LOG_DEBUG(detail::kSignTarget, "{}", step); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct CertsFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

}  // namespace

SignerResult<std::string> sign(const CaSigner& signer, std::span<const std::uint8_t> data) {
  ERR_clear_error();
  // A memory stream takes an int length.
  if (data.size() > static_cast<std::size_t>(INT_MAX))
    return SignerError{SignerErrorKind::OpenSsl,
                       "data to sign is longer than 2147483647 bytes: " +
                           std::to_string(data.size())};

  debug("new stack");
  std::unique_ptr<STACK_OF(X509), CertsFree> extra(sk_X509_new_null());
  if (!extra) return take_openssl_error();

  debug("sign");
  // An empty span may have no storage; the stream wants a real pointer.
  static const std::uint8_t kNothing = 0;
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(data.empty() ? &kNothing : data.data(), static_cast<int>(data.size())));
  if (!in) return take_openssl_error();
  // PKCS7_BINARY alone: content embedded, signed as given (no line-end
  // conversion), the signer's certificate included, default attributes and
  // digest.
  std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_sign(signer.certificate(), signer.private_key(),
                                                  extra.get(), in.get(), PKCS7_BINARY));
  if (!p7) return take_openssl_error();

  debug("signed done to pem");
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || !PEM_write_bio_PKCS7(out.get(), p7.get())) return take_openssl_error();

  debug("to pem done");
  char* pem = nullptr;
  long len = BIO_get_mem_data(out.get(), &pem);
  std::string_view text(pem, len > 0 ? static_cast<std::size_t>(len) : 0);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }

  debug("split");
  // The begin marker, then the base64 lines, the end marker and the empty
  // piece after the final line feed.
  std::string b64;
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) b64 += lines[i];

  debug("done");
  return b64;
}

SignerResult<std::string> sign(const CaSigner& signer, std::string_view data) {
  return sign(signer, std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

SignerResult<std::string> sign_timestamped(const CaSigner& signer) {
  debug("now");
  return sign_timestamped(signer, std::chrono::system_clock::now());
}

SignerResult<std::string> sign_timestamped(const CaSigner& signer,
                                           std::chrono::system_clock::time_point now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  // duration_cast truncates toward zero: any fraction of a second before
  // the epoch still counts as before it.
  if (now.time_since_epoch().count() < 0)
    return SignerError{SignerErrorKind::SystemTime, "second time provided was later than self"};
  debug("get now done.");
  std::string text = signer.identity_text() + std::to_string(since_epoch.count());
  SignerResult<std::string> signature = sign(signer, text);
  if (!signature) return signature;
  return percent_encode(signature.value());
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (unsigned char c : text) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace velvona::pkisign
