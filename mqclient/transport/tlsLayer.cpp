// The TLS layer over the connected socket of the layer below. OpenSSL
// reads and writes the descriptor itself (a socket BIO on the fd that the
// first event from below names); the layer below only registers events and
// closes. Want-read and want-write become registrations on the layer below,
// and the events that come back are translated for the layer above, which
// sees READ and WRITE as if it sat on a plain socket.
#include "tlsLayer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "impl/mqClientLog.h"

namespace {

_mqClient_sslLayer_t *rec(_mqClient_transport_t *t) { return static_cast<_mqClient_sslLayer_t *>(t->data_p); }

// Holds the layer's mutex for one scope; unlock() lets go early, before
// events are passed up.
class Guard {
 public:
  explicit Guard(_mqClient_sslLayer_t *l) : l_(l->mutexReady ? l : nullptr) {
    if (l_ != nullptr) _MQCLIENT_MUTEX_LOCK(&l_->mutex);
  }
  ~Guard() { unlock(); }
  void unlock() {
    if (l_ != nullptr) _MQCLIENT_MUTEX_UNLOCK(&l_->mutex);
    l_ = nullptr;
  }

 private:
  _mqClient_sslLayer_t *l_;
};

const char *sname(const _mqClient_sslLayer_t *l) { return _mqClient_transportOwner_name(l->owner_p); }

// The transmit buffer has held plain text, the login's password among it.
void freeTxBuffer(_mqClient_sslLayer_t *l) {
  if (l->txBuffer_p != nullptr) OPENSSL_cleanse(l->txBuffer_p, (size_t)l->txBufferSize);
  free(l->txBuffer_p);
  l->txBuffer_p = nullptr;
}

const char *role(const _mqClient_sslLayer_t *l) { return l->isClient ? "client" : "server"; }

int registerBelow(_mqClient_transport_t *t, uint32_t events) {
  return t->below->ops.registerForFdEvents(rec(t)->owner_p, t->below, events);
}

int unregisterBelow(_mqClient_transport_t *t, uint32_t events) {
  return t->below->ops.unregisterForFdEvents(rec(t)->owner_p, t->below, events);
}

void passUp(_mqClient_transport_t *t, mqClient_opaqueContext context, int fd, uint32_t events) {
  if (t->upcall != nullptr) t->upcall(context, fd, events, t->upcallUser_p);
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when
// the router has gone; this one sends with MSG_NOSIGNAL so a closed peer is
// an error return, never a signal that kills the application.
int bioFd(BIO *b) { return (int)(intptr_t)BIO_get_data(b); }

int bioWrite(BIO *b, const char *buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = send(bioFd(b), buf, (size_t)len, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return (int)n;
}

int bioRead(BIO *b, char *buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(bioFd(b), buf, (size_t)len, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return (int)n;
}

long bioCtrl(BIO *b, int cmd, long, void *ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int *>(ptr) = bioFd(b);
      return bioFd(b);
    default:
      return 0;
  }
}

int bioCreate(BIO *b) {
  BIO_set_data(b, (void *)(intptr_t)-1);
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD *socketMethod() {
  static BIO_METHOD *m = [] {
    BIO_METHOD *bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mqClient socket");
    if (bm != nullptr) {
      BIO_meth_set_write(bm, bioWrite);
      BIO_meth_set_read(bm, bioRead);
      BIO_meth_set_ctrl(bm, bioCtrl);
      BIO_meth_set_create(bm, bioCreate);
    }
    return bm;
  }();
  return m;
}

// Points the connection at fd (-1 detaches it); never closes a descriptor.
// 1 on success, as SSL_set_fd.
int attachFd(SSL *ssl, int fd) {
  BIO_METHOD *m = socketMethod();
  BIO *b = m != nullptr ? BIO_new(m) : nullptr;
  if (b == nullptr) return 0;
  BIO_set_data(b, (void *)(intptr_t)fd);
  SSL_set_bio(ssl, b, b);
  return 1;
}

// The text of a failed call: the errno text for a system call, else the
// reason of OpenSSL's oldest queued error (an alert the router sent after
// the handshake is only found there), else "OpenSSL Error".
const char *failureText(int sslErr, int savedErrno, char *buf, size_t size) {
  // A system-call failure without errno is the peer's end of stream
  // arriving where TLS expected more.
  if (sslErr == SSL_ERROR_SYSCALL && savedErrno == 0) return "Peer closed connection";
  if (sslErr == SSL_ERROR_SYSCALL) return _mqClient_osErrorText(savedErrno, buf, size);
  const char *reason = sslErr == SSL_ERROR_SSL ? ERR_reason_error_string(ERR_peek_error()) : nullptr;
  if (reason == nullptr) return "OpenSSL Error";
  snprintf(buf, size, "%s", reason);
  return buf;
}

// 0 established, 2 in progress, -1 failed.
int handshake(_mqClient_transport_t *t) {
  _mqClient_sslLayer_t *l = rec(t);
  l->errorStored = 0;
  ERR_clear_error();
  errno = 0;
  int r = l->isClient ? SSL_connect(l->ssl_p) : SSL_accept(l->ssl_p);
  int savedErrno = errno;
  if (r > 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SSL establishment succeeded for '%s' on  session '%s', connection '%s'",
                 l->isClient ? "client" : " server", sname(l), l->connectionName);
    return 0;
  }
  int err = SSL_get_error(l->ssl_p, r);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SSL %s establishment state '%s', err %d (ret %d) for session '%s', connection '%s'",
               role(l), SSL_state_string_long(l->ssl_p), err, r, sname(l), l->connectionName);
  if (err == SSL_ERROR_WANT_READ || (err == SSL_ERROR_SYSCALL && savedErrno == EAGAIN)) {
    registerBelow(t, _MQCLIENT_FD_READ);
    return 2;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    registerBelow(t, _MQCLIENT_FD_WRITE);
    return 2;
  }
  char text[256];
  const char *why = failureText(err, savedErrno, text, sizeof text);
  if (!l->errorStored)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "SSL establishment failed as the %s due to %d (ret %d, '%s') for session '%s', connection '%s'",
                       role(l), err, r, why, sname(l), l->connectionName);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "SSL establishment failed as the %s due to %d (ret %d, '%s') for session '%s', connection '%s'",
                 role(l), err, r, why, sname(l), l->connectionName);
  _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_INFO, sname(l));
  return -1;
}

// The count of SSL_shutdown (0 close-notify sent, 1 complete), or -1.
int sslShutdown(_mqClient_transport_t *t) {
  _mqClient_sslLayer_t *l = rec(t);
  if (l->ssl_p == nullptr || (l->state != _MQCLIENT_SSL_DOWNGRADE && l->state != _MQCLIENT_SSL_ESTABLISHED)) return 1;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Shutting down SSL connection for session '%s', connection '%s'", sname(l),
               l->connectionName);
  ERR_clear_error();
  errno = 0;
  int r = SSL_shutdown(l->ssl_p);
  int savedErrno = errno;
  if (r >= 0) return r;
  int err = SSL_get_error(l->ssl_p, r);
  switch (err) {
    case SSL_ERROR_NONE:
      return r;
    case SSL_ERROR_WANT_READ:
      registerBelow(t, _MQCLIENT_FD_READ);
      return 0;
    case SSL_ERROR_WANT_WRITE:
      return 0;
    default:
      break;
  }
  if (err == SSL_ERROR_SYSCALL && savedErrno == EAGAIN) return r;
  char text[256];
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                     "SSL_shutdown '%s' cannot shutdown, sslErr = %d, '%s'", l->connectionName, err,
                     failureText(err, savedErrno, text, sizeof text));
  _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_INFO, sname(l));
  return -1;
}

// Ends TLS once the close-notify exchange is done; the connection then goes
// on in plain text on the same socket. Layer mutex held. True when the SSL
// object is gone and the layer must leave the stack (leaveStack, after the
// layer mutex is released).
bool downgrade(_mqClient_transport_t *t) {
  _mqClient_sslLayer_t *l = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_ssl_downgrade in SSL state %s", _mqClient_ssl_stateName(l->state));
  if (l->state == _MQCLIENT_SSL_ESTABLISHED) {
    // Beware: with read-ahead OpenSSL would swallow the plain text that the
    // peer sends right after its close-notify, and those bytes would be lost
    // when the SSL object goes. From here on it reads record by record.
    SSL_set_read_ahead(l->ssl_p, 0);
  }
  l->state = _MQCLIENT_SSL_DOWNGRADE;
  int r = sslShutdown(t);
  if (r == 0) {
    registerBelow(t, _MQCLIENT_FD_READ);
    return false;
  }
  if (attachFd(l->ssl_p, -1) != 1) {
    _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_INFO, sname(l));
    return false;
  }
  SSL_free(l->ssl_p);
  l->ssl_p = nullptr;
  l->state = _MQCLIENT_SSL_CLOSED;
  freeTxBuffer(l);
  free(l->pskIdentity_p);
  l->pskIdentity_p = nullptr;
  l->transport_p = nullptr;
  return true;
}

// Takes the downgraded layer out of the stack and frees its record t: the
// caller must not touch t afterwards. A sender reads the top layer and
// writes through it under the owner's send lock, so the relink and the
// free wait for a sender that is inside this layer (which, CLOSED, takes
// nothing), and every later sender finds the layer below. A flush that may
// be inside the layer keeps its record until it returns.
void leaveStack(_mqClient_transport_t *t) {
  _mqClient_sslLayer_t *l = rec(t);
  _mqClient_transport_t *below = t->below;
  _mqClient_transportOwner_t *owner_p = l->owner_p;
  _mqClient_mutex_t *sendLock = owner_p != nullptr ? owner_p->sendLock_p : nullptr;
  if (sendLock != nullptr) _MQCLIENT_MUTEX_LOCK(sendLock);
  int rc = _mqClient_transportOwner_leave(owner_p, t);
  if (sendLock != nullptr) _MQCLIENT_MUTEX_UNLOCK(sendLock);
  if (rc != MQCLIENT_OK) return;
  // The descriptor's registration still names this layer's callback; a new
  // registration hands the events to the layer that took our place.
  below->ops.registerForFdEvents(owner_p, below, _MQCLIENT_FD_READ);
}

// The handshake is done. Read-ahead may have pulled application data in
// with the last handshake records: the layer above must read without
// waiting for the socket. The WRITE passed up stands for the connection.
uint32_t established(_mqClient_transport_t *t) {
  _mqClient_sslLayer_t *l = rec(t);
  registerBelow(t, _MQCLIENT_FD_READ);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_ssl_read: SSL_ESTABLISHED and read error on '%s' requires MQCLIENT_FD_EVENT_RESUMEREAD",
               l->connectionName);
  registerBelow(t, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  l->state = _MQCLIENT_SSL_ESTABLISHED;
  return _MQCLIENT_FD_WRITE;
}

// The work of the fd callback under the layer's mutex. Returns the events
// to pass up (0: none); *dropped_p when the layer left the stack.
uint32_t onEvents(_mqClient_transport_t *t, int fd, uint32_t events, bool *dropped_p) {
  _mqClient_sslLayer_t *l = rec(t);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "sslFdCallback: Fd %d event(s) %x received in SSL state %s", fd, events,
               _mqClient_ssl_stateName(l->state));
  if (events & _MQCLIENT_FD_ERROR) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SSL: error event from transport connection");
    return events;
  }
  switch (l->state) {
    case _MQCLIENT_SSL_TRANSPORT_OPEN: {
      if (events & _MQCLIENT_FD_WRITE) unregisterBelow(t, _MQCLIENT_FD_WRITE);
      if (attachFd(l->ssl_p, fd) != 1) {
        _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_INFO, sname(l));
        return 0;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Starting SSL establishment as the %s for session '%s', connection '%s'", role(l),
                   sname(l), l->connectionName);
      int r = handshake(t);
      if (r == 2) {
        l->state = _MQCLIENT_SSL_CONNECT;
        return 0;
      }
      // A handshake done in one go (the server's, when the client's last
      // flight is already there) may have read application data too.
      if (r == 0) return established(t);
      return _MQCLIENT_FD_ERROR;
    }
    case _MQCLIENT_SSL_CONNECT: {
      if (events & _MQCLIENT_FD_WRITE) unregisterBelow(t, _MQCLIENT_FD_WRITE);
      int r = handshake(t);
      if (r == 2) return 0;
      if (r < 0) return _MQCLIENT_FD_ERROR;
      return established(t);
    }
    case _MQCLIENT_SSL_DOWNGRADE:
      *dropped_p = downgrade(t);
      return 0;
    case _MQCLIENT_SSL_CLOSED:
    case _MQCLIENT_SSL_FAILED:
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Received event when SSL on '%s' shut down or failed", l->connectionName);
      unregisterBelow(t, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
      return 0;
    default:
      break;
  }
  // Established. A direction that one side needed for the other's sake is
  // handed to both interested directions: OpenSSL may have buffered what the
  // other direction waits for, and no new socket event would announce it.
  uint32_t up = 0;
  uint32_t drop = 0;
  if (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD)) {
    if (l->writeWantRead) {
      l->writeWantRead = 0;
      up |= l->upperEvents & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
      if (up == 0) up = _MQCLIENT_FD_READ;
    } else if (l->upperEvents & _MQCLIENT_FD_READ) {
      up |= _MQCLIENT_FD_READ;
    } else {
      drop |= _MQCLIENT_FD_READ;
    }
  }
  if (events & _MQCLIENT_FD_WRITE) {
    if (l->readWantWrite) {
      l->readWantWrite = 0;
      up |= l->upperEvents & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    } else if (l->upperEvents & _MQCLIENT_FD_WRITE) {
      up |= _MQCLIENT_FD_WRITE;
    } else {
      drop |= _MQCLIENT_FD_WRITE;
    }
  }
  if (drop != 0) unregisterBelow(t, drop);
  return up;
}

void sslFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_sslLayer_t *l = rec(t);
  Guard g(l);
  bool dropped = false;
  uint32_t up = onEvents(t, fd, events, &dropped);
  g.unlock();
  // A dropped layer's record goes now; the layer below reports from now on.
  if (dropped)
    leaveStack(t);
  else if (up != 0)
    passUp(t, context, fd, up);
}

int sslOpenCommon(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p,
                  bool client) {
  _mqClient_sslLayer_t *l = rec(t);
  l->owner_p = owner_p;
  l->transport_p = t;
  l->connectionName = t->name;
  l->errorLogLevel = t->connErrorLogLevel;
  l->isClient = client ? 1 : 0;
  l->readWantWrite = l->writeWantRead = 0;
  l->errorStored = l->verdictStored = 0;
  l->upperEvents = 0;
  l->pendingWriteLength = 0;
  l->state = _MQCLIENT_SSL_CLOSED;
  l->host_p = host_p;
  // A reconnection opens the same record again: nothing of the last
  // connection may survive into this one.
  SSL_free(l->ssl_p);
  l->ssl_p = nullptr;
  freeTxBuffer(l);
  l->txBufferSize = _MQCLIENT_SSL_TX_BUFFER_SIZE;
  l->txBuffer_p = static_cast<char *>(malloc((size_t)l->txBufferSize));
  if (l->txBuffer_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "SSL: Unable to allocate transmit buffer size = '%d'", l->txBufferSize);
    return MQCLIENT_FAIL;
  }
  auto bail = [l]() {
    freeTxBuffer(l);
    free(l->pskIdentity_p);
    l->pskIdentity_p = nullptr;
    return MQCLIENT_FAIL;
  };
  const _mqClient_sslConfig_t *c = l->config_p;
  free(l->pskIdentity_p);
  l->pskIdentity_p = nullptr;
  if (client && c->authScheme == _MQCLIENT_SSL_AUTH_TLS_PSK) {
    const char *user = c->username_p != nullptr ? c->username_p : "";
    const char *vpn = c->vpnName_p != nullptr ? c->vpnName_p : "";
    size_t n = strlen(user) + strlen(vpn) + 6;
    l->pskIdentity_p = static_cast<char *>(malloc(n));
    if (l->pskIdentity_p == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                         "SSL: Unable to allocate pre shared key identity, length  = '%u'", (unsigned)n);
      return bail();
    }
    snprintf(l->pskIdentity_p, n, "psk:%s?%s", user, vpn);
  }
  // A listener's connections share its context: building one takes a
  // megabyte and tens of milliseconds, which a crowd of peers that never
  // log in would otherwise cost the listener each.
  SSL_CTX *ctx = !client && l->serverCtx_p != nullptr && SSL_CTX_up_ref(l->serverCtx_p) == 1
                     ? l->serverCtx_p
                     : _mqClient_ssl_createContext(c, !client);
  if (ctx == nullptr) return bail();
  int rc = _mqClient_ssl_createConnection(ctx, l);
  SSL_CTX_free(ctx);  // the SSL object holds its own reference
  if (rc != 0) return bail();
  l->state = _MQCLIENT_SSL_TRANSPORT_OPEN;
  if (client) {
    const char *text = host_p != nullptr && host_p->entryText_p != nullptr ? host_p->entryText_p : "";
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ssl_open ('%s') on '%s'", text, sname(l));
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_sslServer_open on '%s'", sname(l));
  }
  rc = t->below->ops.open(owner_p, t->below, host_p);
  if (rc != MQCLIENT_OK) {
    SSL_free(l->ssl_p);
    l->ssl_p = nullptr;
    l->state = _MQCLIENT_SSL_CLOSED;
    bail();
  }
  return rc;
}

int sslClientOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  return sslOpenCommon(owner_p, t, host_p, true);
}

int sslServerOpen(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, _mqClient_hostAddr_t *host_p) {
  return sslOpenCommon(owner_p, t, host_p, false);
}

int sslFlush(_mqClient_transport_t *t) { return _mqClient_transport_passFlush(t); }

int sslClose(_mqClient_transport_t *t) {
  _mqClient_sslLayer_t *l = rec(t);
  Guard g(l);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ssl_close on '%s'", l->connectionName ? l->connectionName : t->name);
  int before = l->state;
  sslShutdown(t);
  SSL_free(l->ssl_p);
  l->ssl_p = nullptr;
  freeTxBuffer(l);
  free(l->pskIdentity_p);
  l->pskIdentity_p = nullptr;
  l->state = _MQCLIENT_SSL_CLOSED;
  l->pendingWriteLength = 0;
  l->readWantWrite = l->writeWantRead = 0;
  int rc = MQCLIENT_OK;
  if (before != _MQCLIENT_SSL_CLOSED && before != _MQCLIENT_SSL_CMDPIPE_OPEN_RD &&
      before != _MQCLIENT_SSL_CMDPIPE_OPEN_WR) {
    unregisterBelow(t, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    rc = t->below->ops.close(t->below);
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_ssl_close complete on '%s'", t->name);
  return rc;
}

int sslWriteVector(_mqClient_transport_t *t, struct iovec *vec, int count, uint32_t *toWrite_p) {
  _mqClient_sslLayer_t *l = rec(t);
  Guard g(l);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_ssl_writeVector: SSL state: '%s' vectorCount=%d, bytesToWrite=%d on '%s'",
               _mqClient_ssl_stateName(l->state), count, (int)*toWrite_p, l->connectionName);
  if (l->state != _MQCLIENT_SSL_ESTABLISHED) return MQCLIENT_OK;
  if (l->writeWantRead) MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Trying to write when writeWantRead set");
  if (l->readWantWrite) MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Trying to write when readWantWrite set");
  if (count <= 0 || vec == nullptr) return MQCLIENT_OK;
  int vi = 0;
  size_t voff = 0;
  bool wrote = false;
  for (;;) {
    // OpenSSL insists that a write left in want-write is offered again
    // with the same length, so the chunk limit is that length.
    uint32_t limit = l->pendingWriteLength > 0 ? (uint32_t)l->pendingWriteLength : (uint32_t)l->txBufferSize;
    uint32_t n = 0;
    while (n < limit && vi < count) {
      size_t have = vec[vi].iov_len - voff;
      size_t take = have < limit - n ? have : limit - n;
      memcpy(l->txBuffer_p + n, static_cast<const char *>(vec[vi].iov_base) + voff, take);
      n += (uint32_t)take;
      voff += take;
      if (voff == vec[vi].iov_len) {
        ++vi;
        voff = 0;
      }
    }
    if (n == 0) return MQCLIENT_OK;
    ERR_clear_error();
    errno = 0;
    int r = SSL_write(l->ssl_p, l->txBuffer_p, (int)n);
    int savedErrno = errno;
    if (r > 0) {
      *toWrite_p -= (uint32_t)r < *toWrite_p ? (uint32_t)r : *toWrite_p;
      l->pendingWriteLength = 0;
      wrote = true;
      if ((uint32_t)r < n || vi >= count) return MQCLIENT_OK;
      continue;
    }
    if (l->writeWantRead) MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Failed to write when writeWantRead set");
    if (l->readWantWrite) MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Failed to write when readWantWrite set");
    int err = SSL_get_error(l->ssl_p, r);
    switch (err) {
      case SSL_ERROR_NONE:
        return MQCLIENT_OK;
      case SSL_ERROR_WANT_READ:
        l->writeWantRead = 1;
        registerBelow(t, _MQCLIENT_FD_READ);
        return MQCLIENT_OK;
      case SSL_ERROR_WANT_WRITE:
        l->pendingWriteLength = (int32_t)n;
        return MQCLIENT_OK;
      default:
        break;
    }
    if (err == SSL_ERROR_SYSCALL && savedErrno == EAGAIN) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SysCall Error WouldBlock on Write");
      return MQCLIENT_OK;
    }
    if (wrote) return MQCLIENT_OK;  // the error comes back on the next write
    char text[256];
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE, "SSL '%s' cannot write, sslErr = %d, '%s'",
                       l->connectionName, err, failureText(err, savedErrno, text, sizeof text));
    _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_INFO, sname(l));
    return MQCLIENT_FAIL;
  }
}

int sslRead(_mqClient_transport_t *t, char *buf, uint32_t *len_p) {
  _mqClient_sslLayer_t *l = rec(t);
  Guard g(l);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Read called on ssl %s, state %s with %d size", l->connectionName,
               _mqClient_ssl_stateName(l->state), (int)*len_p);
  if (l->state != _MQCLIENT_SSL_ESTABLISHED) {
    *len_p = 0;
    return MQCLIENT_FAIL;
  }
  uint32_t want = *len_p;
  uint32_t got = 0;
  if (want == 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Read called on ssl %s with 0 size", l->connectionName);
  } else {
    ++l->readCalls;
    int r = 0;
    int savedErrno = 0;
    ERR_clear_error();
    while (got < want) {
      errno = 0;
      r = SSL_read(l->ssl_p, buf + got, (int)(want - got));
      savedErrno = errno;
      if (r <= 0) break;
      ++l->records;
      got += (uint32_t)r;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Read returned on ssl %s with %d bytes", l->connectionName, r);
    }
    if (r <= 0) {
      int err = SSL_get_error(l->ssl_p, r);
      bool fatal = false;
      switch (err) {
        case SSL_ERROR_NONE:
          MQCLIENT_LOG(MQCLIENT_LOG_INFO, "ssl_read returned %d bytes and SSL_ERROR_NONE, assuming WANT_READ", r);
          break;
        case SSL_ERROR_WANT_READ:
          break;
        case SSL_ERROR_WANT_WRITE:
          l->readWantWrite = 1;
          registerBelow(t, _MQCLIENT_FD_WRITE);
          break;
        default:
          fatal = !(err == SSL_ERROR_SYSCALL && savedErrno == EAGAIN);
          break;
      }
      if (fatal) {
        if (got > 0) {
          // Hand over what arrived; the failure shows on the next read.
          MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                       "_mqClient_ssl_read: SSL_ESTABLISHED and read pending on '%s' requires MQCLIENT_FD_EVENT_RESUMEREAD",
                       l->connectionName);
          registerBelow(t, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
          *len_p = got;
          return MQCLIENT_OK;
        }
        char text[256];
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "SSL '%s' cannot read, sslErr = %d: '%s",
                           l->connectionName, err, failureText(err, savedErrno, text, sizeof text));
        _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_INFO, sname(l));
        l->state = _MQCLIENT_SSL_FAILED;
        *len_p = 0;
        return MQCLIENT_FAIL;
      }
    }
  }
  // SSL_pending counts only decrypted bytes; with read-ahead whole records
  // may wait undecrypted in OpenSSL's buffer, and no socket event would
  // ever announce them.
  if (SSL_has_pending(l->ssl_p)) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "_mqClient_ssl_read: read %d bytes, and more pending on '%s' requires MQCLIENT_FD_EVENT_RESUMEREAD",
                 (int)got, l->connectionName);
    registerBelow(t, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  }
  *len_p = got;
  return MQCLIENT_OK;
}

int sslRegister(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_sslLayer_t *l = rec(t);
  Guard g(l);
  // Bytes OpenSSL already holds would not wake the socket: a reader that
  // registers late still gets to them.
  if ((events & _MQCLIENT_FD_READ) && !(l->upperEvents & _MQCLIENT_FD_READ) && l->ssl_p != nullptr &&
      l->state == _MQCLIENT_SSL_ESTABLISHED && SSL_has_pending(l->ssl_p))
    events |= _MQCLIENT_FD_RESUMEREAD;
  l->upperEvents |= events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  return t->below->ops.registerForFdEvents(owner_p, t->below, events);
}

int sslUnregister(_mqClient_transportOwner_t *owner_p, _mqClient_transport_t *t, uint32_t events) {
  _mqClient_sslLayer_t *l = rec(t);
  Guard g(l);
  l->upperEvents &= ~events;
  if (l->readWantWrite) events &= ~_MQCLIENT_FD_WRITE;
  if (l->writeWantRead) events &= ~_MQCLIENT_FD_READ;
  if (events == 0) return MQCLIENT_OK;
  return t->below->ops.unregisterForFdEvents(owner_p, t->below, events);
}

int sslControl(_mqClient_transport_t *t, uint64_t command, void *arg_p) {
  if (command == _MQCLIENT_TRANSPORT_CTL_SSL_DOWNGRADE) {
    _mqClient_sslLayer_t *l = rec(t);
    Guard g(l);
    // Plain text only when the caller's own properties asked for it: a
    // router answer or downloaded settings never strip TLS by themselves.
    if (l->config_p == nullptr || l->config_p->downgradeTo != 0 || l->state != _MQCLIENT_SSL_ESTABLISHED) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                         "SSL: downgrade to plain text refused in SSL state %s for session '%s'",
                         _mqClient_ssl_stateName(l->state), sname(l));
      return MQCLIENT_FAIL;
    }
    bool done = downgrade(t);
    g.unlock();
    if (done) leaveStack(t);
    return MQCLIENT_OK;
  }
  if ((command >> 32) == _MQCLIENT_SSL_CONTROL_TAG) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_ERROR,
                       "SSL: Invalid Transport Control Commmand, %llx", (unsigned long long)command);
    return MQCLIENT_FAIL;
  }
  return _mqClient_transport_passControl(t, command, arg_p);
}

}  // namespace

const char *_mqClient_ssl_stateName(int32_t state) {
  static const char *const kNames[] = {"SSL_TRANSPORT_OPEN", "SSL_CONNECT",         "SSL_DOWNGRADE",      "SSL_ESTABLISHED",
                                       "SSL_CLOSED",         "SSL_CMDPIPE_OPEN_RD", "SSL_CMDPIPE_OPEN_WR"};
  return state >= 0 && state <= 6 ? kNames[state] : "SSL_UNKNOWN_STAEE";
}

void _mqClient_ssl_info_callback(const SSL *ssl, int where, int ret) {
  auto *l = static_cast<_mqClient_sslLayer_t *>(SSL_get_ex_data(ssl, _mqClient_ssl_exDataIndex()));
  const char *state = SSL_state_string_long(ssl);
  if (l == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "SSL callback, missing data, state '%s' (where 0x%x, ret %d)", state, where, ret);
    return;
  }
  const char *who = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "undefined";
  if (where & SSL_CB_LOOP)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL callback, state '%s', %s (where 0x%x, ret %d) for session '%s'", state, who,
                 where, ret, sname(l));
  if (where & SSL_CB_ALERT) {
    bool read = (where & SSL_CB_READ) != 0;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL alert callback, state '%s', %s, %s, %s (where 0x%x, ret %d) for session '%s'",
                 state, read ? "read" : "write", SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret), where,
                 ret, sname(l));
    if (read && (ret & 0xff) == SSL_AD_CLOSE_NOTIFY) {
      if (l->isClient || l->config_p == nullptr || l->config_p->downgradeTo != 0)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Received a peer SSL shutdown, session '%s', %s", sname(l),
                     _mqClient_transportOwner_describe(l->owner_p));
      else
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Received a peer SSL shutdown and sent close notify as well, session '%s', %s",
                     sname(l), _mqClient_transportOwner_describe(l->owner_p));
    }
  }
  if (where & SSL_CB_EXIT) {
    if (ret == 0)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL callback, state '%s', %s failed (where 0x%x, ret:err %d:%d) for session '%s'",
                   state, who, where, ret, SSL_get_error(ssl, ret), sname(l));
    else if (ret < 0)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL callback, state '%s', %s error (where 0x%x, ret:err %d:%d) for session '%s'",
                   state, who, where, ret, SSL_get_error(ssl, ret), sname(l));
    if (l->verdictStored) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "ErrorInfo (not overwriting): '%s' in '%s' for session '%s' connection '%s'",
                   mqClient_getLastErrorInfo()->errorStr, who, sname(l), _mqClient_transportOwner_describe(l->owner_p));
    } else {
      unsigned long e = ERR_get_error();
      if (e != 0) {
        const char *reason = ERR_reason_error_string(e);
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, (mqClient_logLevel_t)l->errorLogLevel,
                           "SSL error: '%s'(0x%08lx) in %s for session '%s', connection '%s", reason ? reason : "", e,
                           who, sname(l), _mqClient_transportOwner_describe(l->owner_p));
        l->errorStored = 1;
      }
    }
  }
  if (where & (SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) {
    bool done = (where & SSL_CB_HANDSHAKE_DONE) != 0;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL callback, state '%s', %s (where 0x%x, ret %d) for session '%s'", state,
                 done ? "handshake done" : "handshake start", where, ret, sname(l));
    if (done && !(where & SSL_CB_HANDSHAKE_START) && MQCLIENT_LOG_IS_ON(MQCLIENT_LOG_INFO)) {
      const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
      int algBits = 0;
      int bits = cipher != nullptr ? SSL_CIPHER_get_bits(cipher, &algBits) : 0;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Selected SSL cipher '%s', version '%s', bits %d, algorithm bits %d for session '%s'",
                   cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "", SSL_get_version(ssl), bits, algBits, sname(l));
    }
  }
}

void _mqClient_sslLayer_init(_mqClient_sslLayer_t *l, const _mqClient_sslConfig_t *config_p) {
  l->ssl_p = nullptr;
  l->state = _MQCLIENT_SSL_CLOSED;
  l->isClient = 1;
  l->readWantWrite = l->writeWantRead = l->errorStored = l->verdictStored = 0;
  l->upperEvents = 0;
  l->owner_p = nullptr;
  l->transport_p = nullptr;
  l->connectionName = "SSL-client";
  l->errorLogLevel = MQCLIENT_LOG_NOTICE;
  l->txBufferSize = _MQCLIENT_SSL_TX_BUFFER_SIZE;
  l->pendingWriteLength = 0;
  l->txBuffer_p = nullptr;
  l->pskIdentity_p = nullptr;
  l->config_p = config_p;
  l->serverCtx_p = nullptr;
  l->host_p = nullptr;
  l->readCalls = 0;
  l->records = 0;
  l->mutexReady = _mqClient_mutexInit(&l->mutex) == 0;
}

void _mqClient_sslLayer_free(_mqClient_sslLayer_t *l) {
  if (l->mutexReady) _mqClient_mutexDestroy(&l->mutex);
  l->mutexReady = false;
  SSL_free(l->ssl_p);
  l->ssl_p = nullptr;
  freeTxBuffer(l);
  free(l->pskIdentity_p);
  l->pskIdentity_p = nullptr;
  SSL_CTX_free(l->serverCtx_p);
  l->serverCtx_p = nullptr;
  l->state = _MQCLIENT_SSL_CLOSED;
}

int _mqClient_sslLayer_prepareServerContext(_mqClient_sslLayer_t *listener) {
  if (listener->serverCtx_p != nullptr) return 0;
  SSL_CTX *ctx = _mqClient_ssl_createContext(listener->config_p, true);
  if (ctx == nullptr) return -1;
  // Every connection stands alone, as with a context of its own: nothing
  // one peer negotiated is kept for the next.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  listener->serverCtx_p = ctx;
  return 0;
}

void _mqClient_sslLayer_shareServerContext(_mqClient_sslLayer_t *l, const _mqClient_sslLayer_t *listener) {
  if (l == listener) return;
  SSL_CTX *ctx = listener->serverCtx_p;
  if (ctx != nullptr && SSL_CTX_up_ref(ctx) != 1) ctx = nullptr;
  SSL_CTX_free(l->serverCtx_p);
  l->serverCtx_p = ctx;
}

const _mqClient_transportOps_t _mqClient_sslClientTransportOps_g = {
    sslClientOpen, sslFlush, sslClose, sslWriteVector, sslRead, sslRegister, sslUnregister, sslControl, sslFdCallback};
const _mqClient_transportOps_t _mqClient_sslServerTransportOps_g = {
    sslServerOpen, sslFlush, sslClose, sslWriteVector, sslRead, sslRegister, sslUnregister, sslControl, sslFdCallback};
