// Listening sessions: a listen host entry opens a listening socket instead
// of a connection. Each connection it accepts is served by the session
// itself (which then stops listening) or, in a multipoint family, by a
// child session of its own that is destroyed once the connection ends.
// The accepted connection waits for the peer's login; a connect timer
// ends it when none comes. Context thread only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mqClientSessionInt.h"

namespace {

// The peer's address in the copy of the listen entry that serves it.
_mqClient_hostAddr_t servingEntry(const _mqClient_hostAddr_t &listen, const _mqClient_hostAddr_t &peer) {
  _mqClient_hostAddr_t e = listen;
  e.addr = peer.addr;
  return e;
}

// A host list of one entry for a child: the listen entry's text, copied,
// with the entry's pointers moved into the copy.
bool oneEntryList(const char *text, const _mqClient_hostAddr_t &e, _mqClient_hostList_t *l) {
  char *copy = strdup(text != nullptr ? text : "");
  if (copy == nullptr) return false;
  _mqClient_hostAddr_t &h = l->hosts[0];
  h = e;
  auto move = [&](const char *p) { return p != nullptr && text != nullptr ? copy + (p - text) : nullptr; };
  h.entryText_p = copy;
  h.host_p = move(e.host_p);
  h.path_p = move(e.path_p);
  l->texts[0] = copy;
  l->count = 1;
  l->listening = true;
  return true;
}

// The stack of an accepted connection: the server form of TCP on the
// accepted fd, then TLS, WebSocket and compression as the entry asks, all
// reporting connection errors at INFO. Shared mutex taken (senders read the
// stack).
int buildAcceptedStack(_mqClient_session_t *s, int fd, const _mqClient_hostAddr_t &h) {
  _mqClient_channel_t *ch = &s->channel;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_transportOwner_retire(&s->owner, ch->transport_p);
  ch->transport_p = nullptr;
  ch->socket.ref.fd = fd;
  bool built = _mqClient_channel_setTransport(&ch->transport_p, &_mqClient_tcpServerTransportOps_g,
                                              _mqClient_sessionFdCallback, s->handle, &ch->socket, "TCP",
                                              MQCLIENT_LOG_INFO) == MQCLIENT_OK;
  built = built && (!h.tls || _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_sslServerTransportOps_g,
                                                             &ch->ssl, "SSL-Server") == MQCLIENT_OK);
  if (h.web) {
    // A web listener speaks WebSocket only: the other web protocols need
    // a second connection that nothing here could pair with this one.
    s->web.list[0] = _MQCLIENT_WEB_WS_BINARY;
    s->web.count = 1;
    s->web.pos = 0;
    _mqClient_webSocket_setServer(&ch->ws, true);
  }
  built = built && (!h.web || _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_webSocketTransportOps_g,
                                                             &ch->ws, "WebSocket") == MQCLIENT_OK);
  built = built && (!h.compressed || _mqClient_channel_addTransport(&ch->transport_p,
                                                                    &_mqClient_compressionTransportOps_g, &ch->zip,
                                                                    "compression") == MQCLIENT_OK);
  if (!built && ch->transport_p == nullptr) {  // no layer took the fd
    close(fd);
    ch->socket.ref.fd = -1;
  }
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return built ? MQCLIENT_OK : MQCLIENT_FAIL;
}

// Opens the accepted connection's stack; the channel then waits for the
// peer's login.
int serveAccepted(_mqClient_session_t *s, int fd, const _mqClient_hostAddr_t &h, const _mqClient_session_t *listener) {
  _mqClient_channel_t *ch = &s->channel;
  s->accepted = true;
  if (buildAcceptedStack(s, fd, h) != MQCLIENT_OK) return MQCLIENT_FAIL;
  ch->state = _MQCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN;
  _mqClient_session_setLoginHost(s, h);
  if (h.tls) _mqClient_sslLayer_shareServerContext(&ch->ssl, &listener->channel.ssl);
  _mqClient_hostAddr_t entry = h;
  _mqClient_transport_t *top = ch->transport_p;
  if (top->ops.open(&s->owner, top, &entry) != MQCLIENT_OK) return MQCLIENT_FAIL;
  if (h.compressed && !h.tls) top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION, nullptr);
  if (top->ops.registerForFdEvents(&s->owner, top, _MQCLIENT_FD_READ) != MQCLIENT_OK) return MQCLIENT_FAIL;
  // A child checks the peer's Kerberos token with credentials of its own.
  if (s != listener && s->shared_p->props.authenticationScheme == _MQCLIENT_AUTH_GSS_KRB &&
      _mqClient_gssKrb_acquireServiceCreds(&s->gss, h.host_p, h.hostLen) != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Failed to generate a GSS Kerberos token on session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Accepted new connection on listening session '%s', new fd %d for session '%s'",
               listener->logName, fd, s->logName);
  return MQCLIENT_OK;
}

}  // namespace

int _mqClient_session_listen(_mqClient_session_t *s) {
  _mqClient_channel_t *ch = &s->channel;
  _mqClient_hostAddr_t &h = s->hosts[s->curHost];
  // A listening session is up only once a peer logs in: no limit applies.
  _mqClient_condition_setTimeout(&s->shared_p->connectCond, -1);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_transportOwner_retire(&s->owner, ch->transport_p);
  ch->transport_p = nullptr;
  bool built = _mqClient_channel_setTransport(&ch->transport_p, &_mqClient_lsocketTransportOps_g,
                                              _mqClient_listenChannelFdCallback, s->handle, &ch->socket, "LISTEN",
                                              MQCLIENT_LOG_NOTICE) == MQCLIENT_OK;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (!built) return MQCLIENT_FAIL;
  ch->state = _MQCLIENT_CHANNEL_STATE_LISTENING;
  _mqClient_transport_t *t = ch->transport_p;
  if (t->ops.open(&s->owner, t, &h) != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s', could not open transport for %s", s->logName,
                 _mqClient_getSessionDescription(s));
    ch->state = _MQCLIENT_CHANNEL_STATE_IDLE;
    return MQCLIENT_FAIL;
  }
  int fd = -1;
  if (t->ops.control(t, _MQCLIENT_TRANSPORT_CTL_GET_FD, &fd) == MQCLIENT_OK)
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s', listening on fd %d for %s", s->logName, fd,
                 _mqClient_getSessionDescription(s));
  else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s', listening on unknown file descriptor for %s", s->logName,
                 _mqClient_getSessionDescription(s));
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s', could not set file descriptor non blocking for %s", s->logName,
                 _mqClient_getSessionDescription(s));
  }
  // The TLS context the accepted connections share, built before the
  // first of them; one that cannot be built is built (and its failure
  // reported) by each connection.
  if (h.tls) _mqClient_sslLayer_prepareServerContext(&ch->ssl);
  return t->ops.registerForFdEvents(&s->owner, t, _MQCLIENT_FD_READ);
}

void _mqClient_listenChannelFdCallback(mqClient_opaqueContext, int fd, uint32_t events, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr) return;
  _mqClient_channel_t *ch = &s->channel;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in %s state %s for session '%s'", fd, events, ch->name,
               _mqClient_channelStateText(ch->state), s->logName);
  if (ch->state != _MQCLIENT_CHANNEL_STATE_LISTENING) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR, "Bad %s state of %d for session '%s'",
                       ch->name, (int)ch->state.load(), s->logName);
    _mqClient_handleChannelFailure(s);
    return;
  }
  if (events & _MQCLIENT_FD_ERROR) {
    _mqClient_handleChannelFailure(s);
    return;
  }
  if ((events & _MQCLIENT_FD_READ) && _mqClient_listenFdCallback(s, fd) != MQCLIENT_OK) {
    _mqClient_handleChannelFailure(s);
    return;
  }
  if ((events & _MQCLIENT_FD_WRITE) && ch->transport_p != nullptr)
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
}

int _mqClient_listenFdCallback(_mqClient_session_t *s, int listenFd) {
  _mqClient_hostAddr_t peer;
  int fd = -1;
  if (_mqClient_acceptSocket(listenFd, &fd, &peer) != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Could not accept connection on listen fd %d for session '%s'", listenFd,
                 s->logName);
    return MQCLIENT_OK;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Incoming connection from '%s' accepted on listen fd %d, new fd %d for session '%s'",
               peer.entryText_p, listenFd, fd, s->logName);
  free(const_cast<char *>(peer.entryText_p));
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  _mqClient_hostAddr_t entry = servingEntry(s->hosts[s->curHost], peer);
  if (!p.multipoint) {
    // The session serves this connection itself and listens no more.
    _mqClient_channel_t *ch = &s->channel;
    _mqClient_transport_t *t = ch->transport_p;
    t->ops.unregisterForFdEvents(&s->owner, t, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    t->ops.close(t);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    if (serveAccepted(s, fd, entry, s) != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (_mqClient_session_startAcceptTimer(s) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "_mqClient_listenFdCallback for session '%s' could not start connect timer for duration of %d ms",
                         s->logName, p.connectTimeoutMs);
      return MQCLIENT_FAIL;
    }
    return MQCLIENT_OK;
  }
  _mqClient_session_t *top = s->parent_p != nullptr ? s->parent_p : s;
  _mqClient_hostList_t list;
  _mqClient_session_t *child = nullptr;
  if (!oneEntryList(s->hostTexts[s->curHost], entry, &list)) {
    close(fd);
    return MQCLIENT_OK;
  }
  if (_mqClient_session_createInternal(nullptr, s->context_p, s->owner.contextHandle, nullptr, top, &list,
                                       "_mqClient_listenFdCallback", false, &child) != MQCLIENT_OK) {
    free(list.texts[0]);
    close(fd);
    return MQCLIENT_OK;
  }
  // The child is in its family's list already, where others read it under
  // the family's mutex.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  child->autoDestroy = true;
  child->curHost = 0;
  child->hostAttempt = child->passAttempt = 1;
  child->state = _MQCLIENT_SESSION_STATE_CONNECTING;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  _mqClient_session_countConnected(child);
  if (_mqClient_session_startAcceptTimer(child) != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "_mqClient_listenFdCallback for session '%s' could not start connect timer for duration of %d ms",
                 child->logName, p.connectTimeoutMs);
    close(fd);
    _mqClient_delayedSessionDestroy(child);
    return MQCLIENT_OK;
  }
  if (serveAccepted(child, fd, child->hosts[0], s) != MQCLIENT_OK) {
    // The child's failure is its own: the listener goes on.
    child->channel.state = _MQCLIENT_CHANNEL_STATE_FAILED;
    _mqClient_updateSessionState(child);
  }
  return MQCLIENT_OK;
}
