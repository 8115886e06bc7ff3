// Channel switching of the HTTP layer (after a count of requests a
// connection trades its socket) and the transport-session destroy that
// stopping a connection waits for.
#include "httpLayer.h"

#include "httpLayerInt.h"
#include "impl/mqClientDmf.h"
#include "impl/mqClientOS.h"

using namespace mqClientHttp;

namespace mqClientHttp {

// SESSION_HTTP_SWITCH_CHANNELS: n requests, or -n a random count of 1..n
// drawn anew each time; 0 never.
void reloadCountdown(const _mqClient_http_t *h, _mqClient_httpConn_t *c) {
  int32_t n = h->switchChannels;
  if (n < 0) {
    uint32_t r = 0;
    _mqClient_randomFill(reinterpret_cast<unsigned char *>(&r), sizeof r);
    n = (int32_t)(1 + r % (uint32_t)(-(int64_t)n));
  }
  c->switchCountdown = n;
}

// Counts one request of the connection; at the last of its count the
// connection trades its socket (caller holds the mutex).
void countRequest(_mqClient_http_t *h, _mqClient_httpConn_t *c, bool ownPartner) {
  if (c->switchCountdown <= 0 || c->switchCountdown-- != 1) return;
  _mqClient_session_switchHttpChannels(h->owner_p, h, c, ownPartner);
  reloadCountdown(h, c);
}

}  // namespace mqClientHttp

int _mqClient_http_stopConnection(_mqClient_http_t *h) {
  if (!h->initialised) return MQCLIENT_OK;
  _mqClient_mutex_t *sendLock = h->owner_p != nullptr ? h->owner_p->sendLock_p : nullptr;
  if (sendLock != nullptr) _MQCLIENT_MUTEX_LOCK(sendLock);
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  _mqClient_httpConn_t *c = &h->txConn;
  if (h->self == nullptr || h->transportSessionId == 0 || h->destroyUnderway || h->destroyDone) {
    _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
    if (sendLock != nullptr) _MQCLIENT_MUTEX_UNLOCK(sendLock);
    return MQCLIENT_OK;
  }
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&h->destroyCond);
  // A request on its way (or its answer) comes first: the destroy
  // follows once the connection is ready again.
  bool now = !c->reopening && !held(c) && c->contentRemaining == 0 && c->state == _MQCLIENT_HTTP_READY;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stopping HTTP %s connection %sfor session '%s', connection '%s'",
               _mqClient_http_protocolName(h->protocol), now ? "" : "(delayed Transport Session destroy) ",
               ownerName(h), c->name);
  h->destroyUnderway = true;
  int rc = MQCLIENT_OK;
  if (now)
    rc = sendDestroy(h);
  else
    c->delayedDestroy = true;
  bool more = held(c);
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  if (sendLock != nullptr) _MQCLIENT_MUTEX_UNLOCK(sendLock);
  if (rc != MQCLIENT_OK) return rc;
  if (more) askForWrite(h, c);
  _MQCLIENT_MUTEX_LOCK(&h->mutex);
  int w = 0;
  while (!h->destroyDone && w == 0) w = _mqClient_condition_wait(&h->destroyCond, expiry, "_mqClient_http_stopConnection");
  bool done = h->destroyDone;
  _MQCLIENT_MUTEX_UNLOCK(&h->mutex);
  return done ? MQCLIENT_OK : MQCLIENT_FAIL;
}

namespace {

// The TCP layer right under the connection's HTTP, or NULL when another
// layer (TLS, a proxy) sits between: a TLS stream belongs to its socket,
// and a proxy layer keeps state of its own tunnel.
_mqClient_transport_t *plainSocket(_mqClient_http_t *h, _mqClient_httpConn_t *c) {
  _mqClient_transport_t *b = below(h, c);
  return b != nullptr && b->below == nullptr && _mqClient_socket_connected(b) ? b : nullptr;
}

bool idleForSwitch(const _mqClient_http_t *h, const _mqClient_httpConn_t *c) {
  return !c->reopening && !held(c) && c->contentRemaining == 0 && c->rxEnd == c->rxStart && c->parseState == 0 &&
         h->httpMinor != 0 && h->self != nullptr;
}

}  // namespace

bool _mqClient_http_swapSockets(_mqClient_http_t *h, _mqClient_httpConn_t *c, _mqClient_http_t *o,
                                _mqClient_httpConn_t *oc, _mqClient_transport_t **a_pp,
                                _mqClient_transport_t **b_pp) {
  if (c == oc || !idleForSwitch(h, c) || !idleForSwitch(o, oc) || oc->state != _MQCLIENT_HTTP_READY ||
      o->destroyUnderway || o->destroyDone || o->transportSessionId == 0)
    return false;
  // Another session's connection must lead to the same router.
  if (o != h && (o->host != h->host || o->hostEntry.port != h->hostEntry.port)) return false;
  _mqClient_transport_t *a = plainSocket(h, c), *b = plainSocket(o, oc);
  if (a == nullptr || b == nullptr || a->data_p == b->data_p) return false;
  _mqClient_socket_swapFds(a, b);
  *a_pp = a;
  *b_pp = b;
  return true;
}
