// What the TLS tests share: the certificates (made once per run from
// tests/fixtures/tls/make_certs.sh), a TLS peer written directly on OpenSSL
// that serves one end of a socket pair from its own thread, and a stack of
// "PIPE" + "SSL-client" driven by a small poll() loop that plays the
// context's part (registrations in, events out, RESUMEREAD honoured).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "impl/mqClientSSL.h"
#include "routerFixture.h"
#include "substrateFixture.h"
#include "transport/tlsLayer.h"

namespace tlstest {

// The certificates, made once per test run (routerFixture.h).
inline const std::string &certDir() {
  // The peer writes with plain write(); a client that hangs up must not
  // kill the test program.
  static const bool ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)ignored;
  return vntest::tlsCertDir();
}

// The path of one of them. It makes nothing, so test tables may name them
// while tests are registered; a test calls certDir() before it uses one.
inline std::string cert(const std::string &name) { return std::string(VN_TEST_TLS_CERT_DIR) + "/" + name; }

// The session properties of a TLS listener's certificate and key, and of
// the trust its peers need.
inline std::vector<std::string> listenerCertProps() {
  return {"SESSION_SSL_CLIENT_CERTIFICATE_FILE", cert("server.pem"), "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE",
          cert("server.key")};
}
inline std::vector<std::string> peerTrustProps() { return {"SESSION_SSL_TRUST_STORE_DIR", cert("plain")}; }

inline std::vector<unsigned char> readFile(const std::string &path) {
  std::vector<unsigned char> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  unsigned char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// What the peer does once the handshake is done.
enum class PeerMode { Echo, CloseNotify, DowngradeThenEcho };

struct PeerOptions {
  std::string certFile = "server.pem";  // under certDir(); "" for a PSK-only peer
  std::string keyFile = "server.key";
  bool requireClientCert = false;  // verified against ca.pem
  int maxVersion = 0;              // 0: highest
  std::string pskIdentity;         // non-empty: accept this identity with pskKey
  std::vector<unsigned char> pskKey;
  PeerMode mode = PeerMode::Echo;
};

// One TLS server on one end of a socket pair, blocking, in its own thread.
class Peer {
 public:
  Peer(int fd, PeerOptions opt) : fd_(fd), opt_(std::move(opt)) { thread_ = std::thread([this] { run(); }); }
  ~Peer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool accepted() const { return accepted_; }
  bool finished() const { return finished_; }
  std::string serverName() const { return sni_; }
  std::string clientSubject() const { return clientSubject_; }
  std::string acceptError() const { return acceptError_; }
  std::string pskIdentitySeen() const { return pskSeen_; }

 private:
  static unsigned int pskServer(SSL *ssl, const char *identity, unsigned char *psk, unsigned int max) {
    auto *self = static_cast<Peer *>(SSL_get_app_data(ssl));
    self->pskSeen_ = identity != nullptr ? identity : "";
    if (self->pskSeen_ != self->opt_.pskIdentity || self->opt_.pskKey.size() > max) return 0;
    memcpy(psk, self->opt_.pskKey.data(), self->opt_.pskKey.size());
    return (unsigned int)self->opt_.pskKey.size();
  }

  static int onServerName(SSL *ssl, int *, void *) {
    auto *self = static_cast<Peer *>(SSL_get_app_data(ssl));
    const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    self->sni_ = sni != nullptr ? sni : "";
    return SSL_TLSEXT_ERR_OK;
  }

  void run() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_tlsext_servername_callback(ctx, onServerName);
    if (!opt_.certFile.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx, cert(opt_.certFile).c_str());
      SSL_CTX_use_PrivateKey_file(ctx, cert(opt_.keyFile).c_str(), SSL_FILETYPE_PEM);
    }
    if (opt_.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, opt_.maxVersion);
    if (opt_.requireClientCert) {
      SSL_CTX_load_verify_locations(ctx, cert("ca.pem").c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (!opt_.pskIdentity.empty()) {
      SSL_CTX_set_psk_server_callback(ctx, pskServer);
      SSL_CTX_set_cipher_list(ctx, "PSK:ECDHE-PSK");
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_app_data(ssl, this);
    SSL_set_fd(ssl, fd_);
    if (SSL_accept(ssl) == 1) {
      accepted_ = true;
      if (X509 *pc = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(pc), NID_commonName, cn, sizeof cn);
        clientSubject_ = cn;
        X509_free(pc);
      }
      serve(ssl);
    } else {
      unsigned long e = ERR_peek_error();
      acceptError_ = e != 0 ? ERR_reason_error_string(e) : "";
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    finished_ = true;
  }

  void serve(SSL *ssl) {
    char buf[65536];
    if (opt_.mode == PeerMode::CloseNotify) {
      SSL_shutdown(ssl);
      return;
    }
    if (opt_.mode == PeerMode::DowngradeThenEcho) {
      // Waits for the client's close-notify, answers it, then echoes in
      // plain text on the same socket.
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0 || SSL_get_error(ssl, r) != SSL_ERROR_ZERO_RETURN) return;
      if (SSL_shutdown(ssl) < 0) return;
      for (;;) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        if (write(fd_, buf, (size_t)n) != n) return;
      }
    }
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) return;
      if (SSL_write(ssl, buf, r) != r) return;
    }
  }

  int fd_;
  PeerOptions opt_;
  std::thread thread_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> finished_{false};
  std::string sni_, clientSubject_, acceptError_, pskSeen_;
};

// The bottom of the stack: one end of the socket pair. OpenSSL reads and
// writes the descriptor itself; this layer keeps the registrations that
// the pump turns into events, and plain reads and writes for a connection
// that dropped TLS.
struct PipeEnd {
  int fd = -1;
  uint32_t registered = 0;
  bool resume = false;
  bool opened = false;
  bool closed = false;
};

inline PipeEnd *pipeOf(_mqClient_transport_t *t) { return static_cast<PipeEnd *>(t->data_p); }

inline const _mqClient_transportOps_t &pipeOps() {
  static const _mqClient_transportOps_t ops = {
      [](_mqClient_transportOwner_t *, _mqClient_transport_t *t, _mqClient_hostAddr_t *) {
        pipeOf(t)->opened = true;
        pipeOf(t)->registered |= _MQCLIENT_FD_WRITE;  // a "connect" that completes at once
        return (int)MQCLIENT_OK;
      },
      [](_mqClient_transport_t *) { return (int)MQCLIENT_OK; },
      [](_mqClient_transport_t *t) {
        pipeOf(t)->closed = true;
        pipeOf(t)->registered = 0;
        return (int)MQCLIENT_OK;
      },
      [](_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
        ssize_t n = writev(pipeOf(t)->fd, vec, count);
        if (n > 0) *toWrite_p -= (uint32_t)n;
        return (int)MQCLIENT_OK;
      },
      [](_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
        ssize_t n = read(pipeOf(t)->fd, buf, *len_p);
        if (n == 0) return (int)MQCLIENT_FAIL;
        *len_p = n < 0 ? 0 : (uint32_t)n;
        return (int)MQCLIENT_OK;
      },
      [](_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t events) {
        pipeOf(t)->registered |= events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
        if (events & _MQCLIENT_FD_RESUMEREAD) pipeOf(t)->resume = true;
        return (int)MQCLIENT_OK;
      },
      [](_mqClient_transportOwner_t *, _mqClient_transport_t *t, uint32_t events) {
        pipeOf(t)->registered &= ~events;
        return (int)MQCLIENT_OK;
      },
      [](_mqClient_transport_t *t, uint64_t command, void *) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                           "socket '%s': Invalid Transport Control Commmand, %llx", t->name,
                           (unsigned long long)command);
        return (int)MQCLIENT_FAIL;
      },
      nullptr};
  return ops;
}

// The layer above the stack, as a session would be: it records the events
// that reach the top and registers READ once connected.
struct Upper {
  bool connected = false;
  bool failed = false;
  int readEvents = 0;
  int writeEvents = 0;
};

class Stack {
 public:
  // With fd, the stack sits on that descriptor and has no peer of its own;
  // server picks the server form of the layer.
  explicit Stack(const _mqClient_sslConfig_t &config, std::string host = "localhost", int fd = -1,
                 bool server = false)
      : config_(config) {
    host_ = std::move(host);
    memset(&entry_, 0, sizeof entry_);
    entryText_ = "tcps://" + host_ + ":55443";
    entry_.entryText_p = entryText_.c_str();
    entry_.host_p = entryText_.c_str() + 7;
    entry_.hostLen = (uint32_t)host_.size();
    entry_.tls = 1;
    owner_.name_p = "tls-test";
    int sv[2] = {fd, -1};
    if (fd < 0) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    pipe_.fd = sv[0];
    peerFd_ = sv[1];
    _mqClient_sslLayer_init(&layer_, &config_);
    _mqClient_channel_setTransport(&head_, &pipeOps(), upcall, &upper_, &pipe_, "PIPE", MQCLIENT_LOG_NOTICE);
    _mqClient_channel_addTransport(&head_, server ? &_mqClient_sslServerTransportOps_g : &_mqClient_sslClientTransportOps_g,
                                   &layer_, server ? "SSL-Server" : "SSL-client");
  }
  ~Stack() {
    if (head_ != nullptr && !closed_) head_->ops.close(head_);
    _mqClient_channel_freeTransports(head_);
    _mqClient_sslLayer_free(&layer_);
    peer_.reset();
    if (pipe_.fd >= 0) close(pipe_.fd);
  }

  void startPeer(PeerOptions opt) { peer_ = std::make_unique<Peer>(peerFd_, std::move(opt)); }
  Peer &peer() { return *peer_; }
  _mqClient_transport_t *top() { return head_; }
  _mqClient_transport_t **headLink() { return &head_; }  // for layers a test puts on top
  _mqClient_sslLayer_t &layer() { return layer_; }
  PipeEnd &pipe() { return pipe_; }
  Upper &upper() { return upper_; }
  _mqClient_transportOwner_t &owner() { return owner_; }

  int open() { return head_->ops.open(&owner_, head_, &entry_); }
  int closeStack() {
    closed_ = true;
    return head_->ops.close(head_);
  }

  // Delivers events until done() holds or the time is up.
  bool pump(const std::function<bool()> &done, int ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      uint32_t events = 0;
      if (pipe_.resume) {
        pipe_.resume = false;
        events |= _MQCLIENT_FD_READ;
      } else {
        struct pollfd p = {pipe_.fd, 0, 0};
        if (pipe_.registered & _MQCLIENT_FD_READ) p.events |= POLLIN;
        if (pipe_.registered & _MQCLIENT_FD_WRITE) p.events |= POLLOUT;
        if (poll(&p, 1, 20) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP)) events |= _MQCLIENT_FD_READ;
        if (p.revents & POLLOUT) events |= _MQCLIENT_FD_WRITE;
        if (p.revents & POLLERR) events |= _MQCLIENT_FD_ERROR;
        events &= pipe_.registered | _MQCLIENT_FD_ERROR;
      }
      if (events == 0) continue;
      _mqClient_transport_t *bottom = head_;
      while (bottom->below != nullptr) bottom = bottom->below;
      bottom->upcall(nullptr, pipe_.fd, events, bottom->upcallUser_p);
    }
    return true;
  }

  bool connect() {
    if (open() != MQCLIENT_OK) return false;
    bool ok = pump([&] { return upper_.connected || upper_.failed; });
    if (ok && upper_.connected) head_->ops.registerForFdEvents(&owner_, head_, _MQCLIENT_FD_READ);
    return ok && upper_.connected;
  }

  // Writes all of data through the top layer, pumping while it backs up.
  bool writeAll(const std::vector<struct iovec> &vecs) {
    std::vector<struct iovec> v = vecs;
    uint32_t left = 0;
    for (auto &x : v) left += (uint32_t)x.iov_len;
    while (left > 0) {
      uint32_t before = left;
      // Offer what is still unwritten, from where the last write stopped.
      uint32_t skip = 0;
      for (auto &x : vecs) skip += (uint32_t)x.iov_len;
      skip -= left;
      std::vector<struct iovec> rest;
      for (auto &x : vecs) {
        if (skip >= x.iov_len) {
          skip -= (uint32_t)x.iov_len;
          continue;
        }
        rest.push_back({static_cast<char *>(x.iov_base) + skip, x.iov_len - skip});
        skip = 0;
      }
      if (head_->ops.writeVector(head_, rest.data(), (int)rest.size(), &left) != MQCLIENT_OK) return false;
      if (left == before) {
        head_->ops.registerForFdEvents(&owner_, head_, _MQCLIENT_FD_WRITE);
        int seenWrite = upper_.writeEvents, seenRead = upper_.readEvents;
        // The echo peer blocks in its own write once our receive buffer is
        // full and then stops reading: what it has sent back must be taken
        // while we wait to write, or both ends wait on each other.
        bool readFailed = false;
        if (!pump([&] {
              if (upper_.readEvents > seenRead) {
                seenRead = upper_.readEvents;
                readFailed = !drainInto(&early_);
              }
              return upper_.writeEvents > seenWrite || upper_.failed || readFailed;
            },
            2000))
          return false;
        if (readFailed) return false;
      }
    }
    return true;
  }

  // Reads until n bytes arrived, the read fails, or time is up.
  int readSome(std::string *out, size_t n) {
    out->append(early_);
    early_.clear();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out->size() < n && std::chrono::steady_clock::now() < until) {
      char buf[8192];
      uint32_t len = sizeof buf;
      int rc = head_->ops.read(head_, buf, &len);
      if (rc != MQCLIENT_OK) return rc;
      out->append(buf, len);
      if (len == 0) {
        int seen = upper_.readEvents;
        pump([&] { return upper_.readEvents > seen || upper_.failed; }, 200);
      }
    }
    return MQCLIENT_OK;
  }

 private:
  // Reads what the layer holds now; false when the read fails.
  bool drainInto(std::string *out) {
    for (;;) {
      char buf[8192];
      uint32_t len = sizeof buf;
      if (head_->ops.read(head_, buf, &len) != MQCLIENT_OK) return false;
      if (len == 0) return true;
      out->append(buf, len);
    }
  }

  static void upcall(mqClient_opaqueContext, int, uint32_t events, void *user_p) {
    auto *u = static_cast<Upper *>(user_p);
    if (events & _MQCLIENT_FD_ERROR) u->failed = true;
    if (events & _MQCLIENT_FD_WRITE) {
      u->connected = true;
      ++u->writeEvents;
    }
    if (events & _MQCLIENT_FD_READ) ++u->readEvents;
  }

  _mqClient_sslConfig_t config_;
  std::string host_, entryText_;
  _mqClient_hostAddr_t entry_;
  _mqClient_transportOwner_t owner_{};
  PipeEnd pipe_;
  int peerFd_ = -1;
  _mqClient_sslLayer_t layer_;
  _mqClient_transport_t *head_ = nullptr;
  Upper upper_;
  std::string early_;  // read by writeAll while it waited to write
  std::unique_ptr<Peer> peer_;
  bool closed_ = false;
};

// The settings every test starts from: verification on against the test CA.
inline _mqClient_sslConfig_t baseConfig() {
  _mqClient_sslConfig_t c;
  _mqClient_ssl_configDefaults(&c);
  c.sessionName_p = "tls-test";
  static const std::string plain = cert("plain");
  c.trustStoreDir_p = plain.c_str();
  return c;
}

}  // namespace tlstest
