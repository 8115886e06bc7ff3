// The HTTP layer's connection events: the transmit connection's create
// and responses, the receive connection's token and stream head, and
// telling the session its connection is up or has failed.
#include "httpLayer.h"

#include "httpLayerInt.h"
#include "impl/mqClientDmf.h"
#include "impl/mqClientOS.h"

using namespace mqClientHttp;

namespace {

void failUp(_mqClient_http_t *h, mqClient_opaqueContext context, int fd) {
  _mqClient_transport_t *t = h->self;
  if (t == nullptr) return;
  if (t->below != nullptr)
    t->below->ops.unregisterForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  if (h->rxTop != nullptr) h->rxTop->ops.unregisterForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_ERROR);
}

// Tells the session its connection is up once the transport session
// exists and the receive side runs. Returns true when it did (the stack
// may be gone after the upcall).
bool maybeUp(_mqClient_http_t *h, mqClient_opaqueContext context, int fd) {
  if (h->up || h->transportSessionId == 0 || h->txConn.state != _MQCLIENT_HTTP_READY) return false;
  bool rxRuns = h->protocol == _MQCLIENT_WEB_HTTP_BINARY ? h->rxConn.state == _MQCLIENT_HTTP_TOKEN_SENT
                                                        : h->streamStarted;
  if (!rxRuns) return false;
  h->up = true;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "HTTP transport session up with protocol %s for session '%s'",
               _mqClient_http_protocolName(h->protocol), ownerName(h));
  // Payload read with the stream's first bytes goes to the session now.
  if (h->rxConn.rxEnd > h->rxConn.rxStart && h->rxTop != nullptr)
    h->rxTop->ops.registerForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD);
  _mqClient_transport_upcall(h->self, context, fd, _MQCLIENT_FD_WRITE);
  return true;
}

// Reads and handles the transmit connection's responses (create,
// acknowledgements, destroyed). FAIL with the last error set.
int txReadable(_mqClient_http_t *h, bool *acked) {
  _mqClient_httpConn_t *c = &h->txConn;
  for (;;) {
    uint32_t got = 0;
    int rc = fill(h, c, &got);
    if (rc == kBelowFailed) return readFailed(h, c);
    if (rc != MQCLIENT_OK) return rc;
    for (;;) {
      bool complete = false;
      Step last = kNeedMore;
      uint32_t none = 0;
      if (parseHeld(h, c, nullptr, 0, &none, &complete, &last) != MQCLIENT_OK) return MQCLIENT_FAIL;
      if (!complete) break;
      *acked = true;
      // The receive connection opens with the transport session.
      if (h->rxTop != nullptr && h->rxConn.state == _MQCLIENT_HTTP_NEW && !h->rxConn.reopening) {
        h->rxConn.reopening = true;
        if (h->rxTop->ops.open(h->owner_p, h->rxTop, &h->hostEntry) != MQCLIENT_OK) return MQCLIENT_FAIL;
      }
      if (h->httpMinor == 0) return closeAfterResponse(h, c, 0);
      if (c->delayedDestroy && c->state == _MQCLIENT_HTTP_READY) {
        _MQCLIENT_MUTEX_LOCK(&h->mutex);
        int rc = sendDestroy(h);
        bool more = held(c);
        _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
        if (rc != MQCLIENT_OK) return rc;
        if (more) askForWrite(h, c);
      }
    }
    if (got == 0) return MQCLIENT_OK;
  }
}

}  // namespace

namespace mqClientHttp {

// A response on the receive connection ended: the next token, or the
// transport opened again when each response closes it.
int rxComplete(_mqClient_http_t *h, uint32_t forCaller) {
  if (h->httpMinor == 0) return closeAfterResponse(h, &h->rxConn, forCaller);
  if (!h->destroyUnderway) {
    _MQCLIENT_MUTEX_LOCK(&h->mutex);
    countRequest(h, &h->rxConn, true);
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  }
  return sendToken(h);
}

void txFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *t = static_cast<_mqClient_transport_t *>(user_p);
  _mqClient_http_t *h = rec(t);
  _mqClient_httpConn_t *c = &h->txConn;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in HTTP state %d for session '%s', connection '%s'", fd,
               events, (int)c->state, ownerName(h), c->name);
  if (events & _MQCLIENT_FD_ERROR) {
    _mqClient_transport_upcall(t, context, fd, events);
    return;
  }
  if (c->state == _MQCLIENT_HTTP_NEW || c->reopening) {
    if (!(events & _MQCLIENT_FD_WRITE)) return;
    t->below->ops.registerForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_READ);
    _MQCLIENT_MUTEX_LOCK(&h->mutex);
    int rc = MQCLIENT_OK;
    if (c->state == _MQCLIENT_HTTP_NEW) {
      rc = sendTemplate(h, c, kCreate);
      if (rc == MQCLIENT_OK) c->state = _MQCLIENT_HTTP_CREATE_SENT;
    } else if (h->destroyUnderway && !h->destroyDone) {
      // The destroy (sent or still waiting) goes on the new connection.
      rc = sendDestroy(h);
    }
    c->reopening = false;
    bool more = held(c);
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    if (rc != MQCLIENT_OK) return failUp(h, context, fd);
    if (!more && !(h->up && h->wantWrite))
      t->below->ops.unregisterForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_WRITE);
    if (h->up && h->wantWrite && !more) _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_WRITE);
    return;
  }
  bool acked = false;
  if (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD)) {
    if (txReadable(h, &acked) != MQCLIENT_OK) return failUp(h, context, fd);
    if (h->self != t) return;  // reopened from inside: nothing more of this event
    if (maybeUp(h, context, fd)) return;
  }
  if (c->reopening) return;
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  int rc = (events & _MQCLIENT_FD_WRITE) ? writeHeld(h, c) : MQCLIENT_OK;
  bool more = held(c);
  bool canSend = !more && (c->contentRemaining > 0 || (c->state == _MQCLIENT_HTTP_READY && !h->destroyUnderway));
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (rc != MQCLIENT_OK) return failUp(h, context, fd);
  if (more) return;
  if (h->up && h->wantWrite && canSend) {
    _mqClient_transport_upcall(t, context, fd, _MQCLIENT_FD_WRITE);
    return;
  }
  if (events & _MQCLIENT_FD_WRITE) t->below->ops.unregisterForFdEvents(h->owner_p, t->below, _MQCLIENT_FD_WRITE);
  (void)acked;
}

// The receive connection's events; user_p is the layer's record, which
// outlives the receive stack's registrations.
void rxFdCallback(mqClient_opaqueContext context, int fd, uint32_t events, void *user_p) {
  auto *h = static_cast<_mqClient_http_t *>(user_p);
  _mqClient_httpConn_t *c = &h->rxConn;
  if (h->self == nullptr || h->rxTop == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in HTTP state %d for session '%s', connection '%s'", fd,
               events, (int)c->state, ownerName(h), c->name);
  if (events & _MQCLIENT_FD_ERROR) return failUp(h, context, fd);
  if (c->reopening) {
    if (!(events & _MQCLIENT_FD_WRITE)) return;
    c->reopening = false;
    h->rxTop->ops.registerForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_READ);
    int rc = sendToken(h);
    bool more = held(c);
    if (rc != MQCLIENT_OK) return failUp(h, context, fd);
    if (!more) h->rxTop->ops.unregisterForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_WRITE);
    maybeUp(h, context, fd);
    return;
  }
  if (events & _MQCLIENT_FD_WRITE) {
    int rc = writeHeld(h, c);
    bool more = held(c);
    if (rc != MQCLIENT_OK) return failUp(h, context, fd);
    if (!more) h->rxTop->ops.unregisterForFdEvents(h->owner_p, h->rxTop, _MQCLIENT_FD_WRITE);
  }
  if (!(events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD))) return;
  if (h->up) {
    // The session reads the DMF bytes through read().
    _mqClient_transport_upcall(h->self, context, fd, events & ~_MQCLIENT_FD_WRITE);
    return;
  }
  // Before the session is told: the response head of the stream (or an
  // error answer to the token).
  for (;;) {
    uint32_t got = 0;
    int rc = fill(h, c, &got);
    if (rc != MQCLIENT_OK && (rc != kBelowFailed || readFailed(h, c) != MQCLIENT_OK)) return failUp(h, context, fd);
    if (rc != MQCLIENT_OK) return;
    bool complete = false;
    Step last = kNeedMore;
    uint32_t none = 0;
    if (parseHeld(h, c, nullptr, 0, &none, &complete, &last) != MQCLIENT_OK) return failUp(h, context, fd);
    if (complete && rxComplete(h, 0) != MQCLIENT_OK) return failUp(h, context, fd);
    if (maybeUp(h, context, fd)) return;
    if (got == 0 || last == kCallerFull) return;
  }
}

}  // namespace mqClientHttp
