/*
 * Carries TLS between a caller and the ByteStream below it, with OpenSSL touching two memory
 * buffers instead of a socket. A context with the protocol floor and the trusted certificates is
 * made first; connect then builds a stream on it and finishes the handshake before handing it out.
 * Handshake, reads and writes go through pump, which repeats one OpenSSL call, sending what it
 * produced through flush and fetching what it lacks through feed. Once the layer below reports its
 * end, below_ended_ stays set and decides how later results are read.
 */
#include "tlsStream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "asciiText.h"
#include "url.h"

namespace velvona::detail {

namespace {

// The reason of the oldest queued OpenSSL error, or `otherwise`. Read
// before any other OpenSSL call on this thread: the queue is the thread's,
// shared by the TLS layers of a tunnel.
std::string openssl_reason(const char *otherwise) {
  // The rest of the queue is dropped, so that a later failure is not explained by leftovers of
  // this one.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char *r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : otherwise;
}

// `detail`, or `otherwise` when it is empty.
std::string or_else(const std::string &detail, const char *otherwise) {
  return detail.empty() ? std::string(otherwise) : detail;
}

// Sizes the copy buffers and caps each SSL_read and SSL_write, which also keeps the casts of
// lengths to int in range. It equals the largest plaintext a TLS record may hold.
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

HttpsResult<std::shared_ptr<TlsContext>> TlsContext::from_environment() {
  ERR_clear_error();
  SSL_CTX *raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return https_failure(HttpsFailureKind::Tls, openssl_reason("cannot create a TLS context"));
  // From here the shared pointer owns the context, so each early return below frees it.
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // A peer that closes without a TLS close alert ends the stream; the HTTP
  // framing above tells a whole answer from a cut one.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  const char *var = env_nonempty("CURL_CA_BUNDLE") ? "CURL_CA_BUNDLE" : "SSL_CERT_FILE";
  if (const char *file = env_nonempty(var)) {
    const std::string what = std::string("cannot load ") + var + " file " + file + ": ";
    // Asked first so that a missing or unreadable file is reported with the system's own reason.
    if (::access(file, R_OK) != 0) {
      char buf[256];
      return https_failure(HttpsFailureKind::CaCerts, what + ::strerror_r(errno, buf, sizeof buf));
    }
    if (SSL_CTX_load_verify_locations(raw, file, nullptr) != 1) {
      return https_failure(HttpsFailureKind::CaCerts, what + openssl_reason("no certificates in it"));
    }
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return https_failure(HttpsFailureKind::CaCerts,
                         "cannot load the system's certificates: " + openssl_reason("unknown error"));
  } else if (::access(X509_get_default_cert_file(), R_OK) != 0 &&
             ::access(X509_get_default_cert_dir(), R_OK) != 0) {
    // Setting the default paths succeeds even when nothing exists there, so the file and the
    // folder are looked for by hand. A bundle that fails to load is passed over, leaving the
    // matter to the certificate check of the handshake.
    if (const char *bundle = first_readable(kKnownCaBundles)) {
      if (SSL_CTX_load_verify_locations(raw, bundle, nullptr) != 1) ERR_clear_error();
    }
  }
  return ctx;
}

const char *first_readable(std::span<const char *const> candidates) {
  for (const char *path : candidates) {
    if (::access(path, R_OK) == 0) return path;
  }
  return nullptr;
}

// SSL_new takes its own reference to the SSL_CTX, so a stream may outlive the context it was made
// from.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

HttpsResult<std::unique_ptr<TlsStream>> TlsStream::connect(const TlsContext &ctx,
                                                           std::unique_ptr<ByteStream> below,
                                                           const std::string &host, const Deadline &deadline) {
  ERR_clear_error();
  SSL *ssl = SSL_new(ctx.get());
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  // Until SSL_set_bio hands both buffers to ssl, the three have to be freed separately; the free
  // functions accept null.
  if (!ssl || !in || !out) {
    SSL_free(ssl);
    BIO_free(in);
    BIO_free(out);
    return https_failure(HttpsFailureKind::Tls, openssl_reason("out of memory"));
  }
  BIO_set_mem_eof_return(in, -1);  // empty for now: want more, not the end
  SSL_set_bio(ssl, in, out);
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(below), ssl, in, out));
  // A certificate for "*.example.com" may match a host, one for "w*.example.com" may not.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = false;
  if (is_ip_literal(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // The first call only sends the name; the second makes verification demand it. With the first
    // alone, a valid certificate for another host would pass.
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) return https_failure(HttpsFailureKind::Tls, "cannot check a certificate for \"" + host + "\"");
  SSL_set_connect_state(ssl);
  auto done = s->pump([ssl] { return SSL_do_handshake(ssl); }, deadline);
  if (!done) {
    // Kinds other than Tls, such as a time-out, pass unchanged; a Tls failure is first examined
    // for a certificate fault.
    if (done.error().kind != HttpsFailureKind::Tls) return done.error();
    return s->handshake_failure(host, done.error().detail);
  }
  if (*done == 0) return s->handshake_failure(host, {});
  return s;
}

HttpsFailure TlsStream::handshake_failure(const std::string &host, const std::string &reason) const {
  // A rejected certificate also surfaces as a general handshake error, so the verify result is
  // asked first to give it the PeerCert kind.
  const long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK) {
    std::string why = X509_verify_cert_error_string(v);
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) why += " for " + host;
    return https_failure(HttpsFailureKind::PeerCert, why);
  }
  return https_failure(HttpsFailureKind::Tls,
                       "handshake with " + host + " failed: " +
                           (below_ended_ ? std::string("the connection closed") : or_else(reason, "unknown error")));
}

// Frees both memory buffers too, since ssl_ owns them; below_ is destroyed afterwards as a member.
TlsStream::~TlsStream() { SSL_free(ssl_); }

HttpsStatus TlsStream::flush(const Deadline &deadline) {
  char buf[kChunk];
  while (BIO_ctrl_pending(out_) > 0) {
    const int n = BIO_read(out_, buf, sizeof buf);
    if (n <= 0) break;
    if (auto st = below_->write_all(std::string_view(buf, static_cast<std::size_t>(n)), deadline); !st) return st;
  }
  return std::monostate{};
}

HttpsStatus TlsStream::feed(const Deadline &deadline) {
  char buf[kChunk];
  auto n = below_->read_some(buf, sizeof buf, deadline);
  if (!n) return n.error();
  if (*n == 0) {
    below_ended_ = true;
    BIO_set_mem_eof_return(in_, 0);  // now the end of the stream
  } else {
    BIO_write(in_, buf, static_cast<int>(*n));
  }
  return std::monostate{};
}

template <class Op>
HttpsResult<int> TlsStream::pump(Op op, const Deadline &deadline) {
  for (;;) {
    // SSL_get_error looks at the thread's error queue besides rc, so older entries would be taken
    // for this call's.
    ERR_clear_error();
    const int rc = op();
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    std::string reason;
    // Taken before flush, because the stream below may itself be a TlsStream whose pump clears the
    // same queue.
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) reason = openssl_reason("");
    // Handshake records and alerts go out whatever the call's result.
    if (auto st = flush(deadline); !st) return st.error();
    switch (err) {
      case SSL_ERROR_NONE:
        return rc;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ:
        // Output was flushed before this wait, since a peer still missing our bytes would not
        // reply and both sides would stall until the deadline. After the end below there is
        // nothing left to wait for.
        if (below_ended_) return https_failure(HttpsFailureKind::Tls);
        if (auto st = feed(deadline); !st) return st.error();
        continue;
      case SSL_ERROR_WANT_WRITE:
        // The output buffer has just been drained; the deadline still
        // bounds a library that keeps asking.
        if (deadline.passed()) return https_failure(HttpsFailureKind::Timeout);
        continue;
      default:
        // No queued reason after the end below means that the stream just stopped, which counts as
        // its end.
        if (below_ended_ && reason.empty()) return 0;
        return https_failure(HttpsFailureKind::Tls, reason);
    }
  }
}

HttpsStatus TlsStream::write_all(std::string_view bytes, const Deadline &deadline) {
  while (!bytes.empty()) {
    const int len = static_cast<int>(std::min<std::size_t>(bytes.size(), kChunk));
    // A repeated SSL_write must get the same buffer and length, which holds because bytes and len
    // change only after pump returns. 40000 bytes are offered as 16384, 16384 and 7232.
    auto n = pump([&] { return SSL_write(ssl_, bytes.data(), len); }, deadline);
    if (!n) {
      if (n.error().kind != HttpsFailureKind::Tls) return n.error();
      return https_failure(HttpsFailureKind::Send, or_else(n.error().detail, "TLS write failed"));
    }
    if (*n == 0) return https_failure(HttpsFailureKind::Send, "the peer closed the TLS session");
    bytes.remove_prefix(static_cast<std::size_t>(*n));
  }
  return std::monostate{};
}

HttpsResult<std::size_t> TlsStream::read_some(char *buf, std::size_t len, const Deadline &deadline) {
  const int want = static_cast<int>(std::min<std::size_t>(len, kChunk));
  auto n = pump([&] { return SSL_read(ssl_, buf, want); }, deadline);
  if (!n) {
    // Only Tls failures are turned into Recv, so a time-out keeps its kind. The end of the stream
    // is no failure and is returned as a length of 0.
    if (n.error().kind != HttpsFailureKind::Tls) return n.error();
    return https_failure(HttpsFailureKind::Recv, or_else(n.error().detail, "the connection closed inside a TLS record"));
  }
  return static_cast<std::size_t>(*n);
}

}  // namespace velvona::detail
