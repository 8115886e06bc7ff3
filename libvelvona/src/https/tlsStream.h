#pragma once

// TLS over any ByteStream: OpenSSL works on two memory buffers, which this
// layer fills from and drains into the stream below. So the same code runs
// over a TCP connection and inside the TLS tunnel of an https proxy, and
// every wait is the deadline-bounded wait of the layer below.

#include <openssl/ssl.h>

#include <memory>
#include <span>
#include <string>

#include "byteStream.h"

namespace velvona::detail {

// The certificate bundles of the common Linux distributions, the first
// that can be read taking the place of an OpenSSL built-in store that this
// machine does not have (the wheel's OpenSSL names the build machine's).
inline constexpr const char *kKnownCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // Alpine
};
// The first of `candidates` that can be read, or null.
const char *first_readable(std::span<const char *const> candidates);

// The client settings of one transfer: TLS 1.2 or newer, the peer's
// certificate checked against the trust store that CURL_CA_BUNDLE names,
// else SSL_CERT_FILE, else the system's default one (OpenSSL's built-in
// file and folder, or where neither exists the first known bundle).
class TlsContext {
 public:
  static HttpsResult<std::shared_ptr<TlsContext>> from_environment();
  ~TlsContext();
  TlsContext(const TlsContext &) = delete;
  TlsContext &operator=(const TlsContext &) = delete;
  SSL_CTX *get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX *ctx) : ctx_(ctx) {}
  SSL_CTX *ctx_;
};

class TlsStream final : public ByteStream {
 public:
  // Runs the handshake with `host` over `below`: the name goes out as SNI
  // (an address does not), and the certificate must be valid for the name
  // or the address.
  static HttpsResult<std::unique_ptr<TlsStream>> connect(const TlsContext &ctx,
                                                         std::unique_ptr<ByteStream> below,
                                                         const std::string &host, const Deadline &deadline);
  ~TlsStream() override;
  TlsStream(const TlsStream &) = delete;
  TlsStream &operator=(const TlsStream &) = delete;

  HttpsStatus write_all(std::string_view bytes, const Deadline &deadline) override;
  HttpsResult<std::size_t> read_some(char *buf, std::size_t len, const Deadline &deadline) override;

 private:
  TlsStream(std::unique_ptr<ByteStream> below, SSL *ssl, BIO *in, BIO *out)
      : below_(std::move(below)), ssl_(ssl), in_(in), out_(out) {}
  // Sends what OpenSSL has written; reads from below into its input.
  HttpsStatus flush(const Deadline &deadline);
  HttpsStatus feed(const Deadline &deadline);
  // Runs one OpenSSL call until it gets somewhere: its result (> 0), 0 at
  // the end of the stream, or the failure.
  template <class Op>
  HttpsResult<int> pump(Op op, const Deadline &deadline);
  HttpsFailure handshake_failure(const std::string &host, const std::string &reason) const;

  std::unique_ptr<ByteStream> below_;
  SSL *ssl_;
  BIO *in_;   // bytes from the peer, owned by ssl_
  BIO *out_;  // bytes for the peer, owned by ssl_
  bool below_ended_ = false;
};

}  // namespace velvona::detail
