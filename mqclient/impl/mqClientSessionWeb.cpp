// The web transport protocols of a session: the list it tries in order,
// the move to the next one when a connection cannot establish its
// transport, the property that reports the protocol in use, the end of
// the router's transport session before the connection goes, and the
// walk that finds a partner connection for a channel switch.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "mqClientContextInt.h"
#include "mqClientSessionInt.h"

namespace {

int32_t codeOfName(const char *name) {
  if (strcasecmp(name, "WS_BINARY") == 0) return _MQCLIENT_WEB_WS_BINARY;
  if (strcasecmp(name, "HTTP_BINARY_STREAMING") == 0) return _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
  if (strcasecmp(name, "HTTP_BINARY") == 0) return _MQCLIENT_WEB_HTTP_BINARY;
  return _MQCLIENT_WEB_NONE;
}

bool currentHostIsWeb(const _mqClient_session_t *s) {
  if (s->numHosts == 0) return false;
  return s->hosts[s->curHost >= 0 ? s->curHost : 0].web != 0;
}

}  // namespace

void _mqClient_session_initWebProtocols(_mqClient_session_t *s) {
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  _mqClient_webProtocols_t &w = s->web;
  w.count = 0;
  w.pos = 0;
  if (p.protocolListGiven) {
    for (uint32_t i = 0; i < p.webProtocolNameCount && i < 3; ++i) {
      int32_t code = codeOfName(p.webProtocolNames[i]);
      if (code != _MQCLIENT_WEB_NONE) w.list[w.count++] = code;
    }
  } else if (p.protocolGiven || p.guaranteedWithWebTransport) {
    // One protocol names where the default order starts.
    int32_t first = p.webTransportProtocol > 0 ? p.webTransportProtocol : _MQCLIENT_WEB_WS_BINARY;
    int32_t last = p.guaranteedWithWebTransport && !p.protocolGiven ? _MQCLIENT_WEB_WS_BINARY
                                                                     : _MQCLIENT_WEB_HTTP_BINARY;
    for (int32_t code = first; code <= last; ++code) w.list[w.count++] = code;
  }
  if (w.count == 0) {
    w.list[0] = _MQCLIENT_WEB_WS_BINARY;
    w.list[1] = _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
    w.list[2] = _MQCLIENT_WEB_HTTP_BINARY;
    w.count = 3;
  }
}

bool _mqClient_session_downgradeWeb(_mqClient_session_t *s, const char *reason) {
  int32_t state = s->state.load();
  if (!currentHostIsWeb(s) ||
      (state != _MQCLIENT_SESSION_STATE_CONNECTING && state != _MQCLIENT_SESSION_STATE_RECONNECTING))
    return false;
  _mqClient_webProtocols_t &w = s->web;
  if (w.pos + 1 >= w.count) return false;
  int32_t previous = _mqClient_webProtocols_current(&w);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  ++w.pos;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "Moving/Downgrading to web transport protocol %s (previous protocol %s) for session '%s', reason '%s'",
               _mqClient_http_protocolName(_mqClient_webProtocols_current(&w)), _mqClient_http_protocolName(previous),
               s->logName, reason);
  return true;
}

void _mqClient_session_stopWeb(_mqClient_session_t *s) {
  // A connection that is not up is not read: nobody would see the answer.
  if (_mqClient_isContextThread(s->context_p) || s->state.load() != _MQCLIENT_SESSION_STATE_ESTABLISHED) return;
  if (_mqClient_http_stopConnection(&s->channel.http) != MQCLIENT_OK)
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "HTTP Transport Session destroy for session '%s' not confirmed: %s", s->logName,
                 mqClient_getLastErrorInfo()->errorStr);
}

namespace {

// Sockets that moved are registered again outside the context's lock.
void finishSwitch(_mqClient_session_t *s, const _mqClient_httpConn_t *c, _mqClient_session_t *o,
                  const _mqClient_httpConn_t *oc, _mqClient_transport_t *a, _mqClient_transport_t *b) {
  _mqClient_socket_reRegister(a);
  _mqClient_socket_reRegister(b);
  MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG,
                   "Switched transport channels between session '%s', channel '%s' and session '%s', channel '%s'",
                   s->logName, c->name, o->logName, oc->name);
}

}  // namespace

void _mqClient_session_switchHttpChannels(_mqClient_transportOwner_t *owner_p, _mqClient_http_t *h,
                                          _mqClient_httpConn_t *c, bool ownPartner) {
  // The owner record is the session's first member.
  auto *s = reinterpret_cast<_mqClient_session_t *>(owner_p);
  _mqClient_context_t *ctx = s->context_p;
  // Only the context thread trades sockets: it is the one reader of every
  // connection of its sessions, so a connection it finds idle stays idle
  // while the sockets move (a sender's POST would race that reader).
  if (ctx == nullptr || !_mqClient_isContextThread(ctx) || _mqClient_mutexTryLock(&ctx->mutex) != 0) return;
  _mqClient_session_t *partner = nullptr;
  _mqClient_transport_t *a = nullptr, *b = nullptr;
  // The sessions after this one in list order, wrapping round; every
  // lock only tried, so that the walk never waits.
  _mqClient_sessionLink_t *link = s->link.next_p != nullptr ? s->link.next_p : ctx->sessionList_p;
  for (int steps = 0; link != nullptr && link != &s->link && steps < 100000; ++steps) {
    auto *o = static_cast<_mqClient_session_t *>(link->session_p);
    link = link->next_p != nullptr ? link->next_p : ctx->sessionList_p;
    if (o == nullptr || &o->channel.http == h || !o->channel.http.initialised) continue;
    if (_mqClient_mutexTryLock(&o->shared_p->mutex) != 0) continue;
    bool locked = o->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED && !o->destroying.load() &&
                  _mqClient_mutexTryLock(&o->channel.http.mutex) == 0;
    if (locked && _mqClient_http_swapSockets(h, c, &o->channel.http, &o->channel.http.txConn, &a, &b)) {
      partner = o;
      break;
    }
    if (locked) _MQCLIENT_MUTEX_UNLOCK(&o->channel.http.mutex);
    _MQCLIENT_MUTEX_UNLOCK(&o->shared_p->mutex);
  }
  _MQCLIENT_MUTEX_UNLOCK(&ctx->mutex);
  if (partner != nullptr) {
    finishSwitch(s, c, partner, &partner->channel.http.txConn, a, b);
    _MQCLIENT_MUTEX_UNLOCK(&partner->channel.http.mutex);
    _MQCLIENT_MUTEX_UNLOCK(&partner->shared_p->mutex);
    return;
  }
  if (!ownPartner) return;
  _mqClient_httpConn_t *other = c == &h->txConn ? &h->rxConn : &h->txConn;
  if (_mqClient_http_swapSockets(h, c, h, other, &a, &b)) finishSwitch(s, c, s, other, a, b);
}

extern "C" mqClient_returnCode_t mqClient_session_getProperty(mqClient_opaqueSession session, const char *name,
                                                              char *buf, size_t size) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || name == nullptr || buf == nullptr || size == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_getProperty", session);
    return MQCLIENT_FAIL;
  }
  if (strcasecmp(name, "SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE") != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unknown session '%s' property '%s' in mqClient_session_getProperty", s->logName, name);
    return MQCLIENT_FAIL;
  }
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  int32_t code = currentHostIsWeb(s) ? _mqClient_webProtocols_current(&s->web) : _MQCLIENT_WEB_NONE;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  int n = snprintf(buf, size, "%s", _mqClient_http_protocolName(code));
  if (n < 0 || (size_t)n >= size) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INSUFFICIENT_SPACE, MQCLIENT_LOG_WARNING,
                       "Buffer of %zu bytes too small for session '%s' property '%s'", size, s->logName, name);
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}
