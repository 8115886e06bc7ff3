// A session's channel once its transport is open: fd events by channel
// state (connect completion, login, reads into the parser, flushes of the
// transmit buffer), keep-alives, channel failure and the teardown of a
// connection. Everything here runs on the context thread.
#include <cstdlib>
#include <cstring>

#include "mqClientCacheSession.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

int unregisterAll(_mqClient_channel_t *ch) {
  _mqClient_transport_t *t = ch->transport_p;
  if (t == nullptr) return MQCLIENT_OK;
  return t->ops.unregisterForFdEvents(&ch->session_p->owner, t, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
}

int registerEvents(_mqClient_channel_t *ch, uint32_t events) {
  _mqClient_transport_t *t = ch->transport_p;
  if (t == nullptr) return MQCLIENT_FAIL;
  return t->ops.registerForFdEvents(&ch->session_p->owner, t, events);
}

}  // namespace

// The parser reads through this: any byte from the peer is a sign of life.
int _mqClient_channel_read(void *channel_p, char *buf, uint32_t *len_p) {
  auto *ch = static_cast<_mqClient_channel_t *>(channel_p);
  _mqClient_transport_t *t = ch->transport_p;
  if (t == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Session '%s' connection %s (state = %s) does not have a valid channel for write vector in %s",
                       ch->session_p->logName, ch->name, _mqClient_channelStateText(ch->state), "read");
    return MQCLIENT_FAIL;
  }
  int rc = t->ops.read(t, buf, len_p);
  if (rc == MQCLIENT_OK && *len_p > 0) ch->keepAliveCount = 0;
  if (rc == MQCLIENT_NOT_READY) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "Transport of session '%s' is closed", ch->session_p->logName);
    rc = MQCLIENT_FAIL;
  }
  return rc;
}

namespace {

// Reads that filled the receive buffer are followed at once by another
// read, up to this many in one event, instead of a pass through poll for
// bytes that are known to be waiting.
constexpr int kReadsPerEvent = 4;

int readAndParse(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  // A requester reading the socket has it: what arrives meanwhile is its
  // to read, and the socket comes back to this thread when it is done.
  std::unique_lock<std::mutex> gate(s->leadGate, std::defer_lock);
  if (s->shared_p->props.leaderFollower) {
    if (!gate.try_lock()) return 0;
    s->leadContextReads.store(true, std::memory_order_relaxed);
  }
  s->inRx = true;
  int rc = 0;
  for (int n = 0; n < kReadsPerEvent; ++n) {
    rc = _mqClient_channel_readAndParse(ch, &ch->parser);
    if (rc != 0 || !ch->parser.lastReadFilled || ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED ||
        s->destroying.load() || ch->transport_p == nullptr)
      break;
  }
  // What the tap took from these reads goes on as one batch, even when a
  // read failed the channel: those messages were whole.
  _mqClient_session_endRxBatch(s);
  s->inRx = false;
  if (gate.owns_lock()) s->leadContextReads.store(false, std::memory_order_relaxed);
  return rc != 0 ? -1 : 0;
}

int sendLogin(_mqClient_session_t *s) {
  _mqClient_channel_t &ch = s->channel;
  uint32_t size = 0;
  char *login = _mqClient_dmf_buildLogin(&s->dmf, &s->dmf.host, &size);
  if (login == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for client control login on session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  int rc = _mqClient_sendControlMsg(&ch, login, size);
  // The login carries the password: gone from memory once written.
  explicit_bzero(login, size);
  free(login);
  if (rc != MQCLIENT_OK) {
    ch.state = _MQCLIENT_CHANNEL_STATE_CONNECTING;
    return MQCLIENT_FAIL;
  }
  ch.state = _MQCLIENT_CHANNEL_STATE_LOGIN;
  return MQCLIENT_OK;
}

void keepAliveCallback(mqClient_opaqueContext, void *user_p);

int sendKeepAlive(_mqClient_session_t *s) {
  _mqClient_channel_t &ch = s->channel;
  const char *msg = nullptr;
  uint32_t len = 0;
  _mqClient_dmf_getKeepAliveMsg(&msg, &len, &s->dmf);
  struct iovec v = {const_cast<char *>(msg), len};
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  int rc = _mqClient_doSend(&ch, len, &v, 1, 0, nullptr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (rc == MQCLIENT_OK || rc == MQCLIENT_WOULD_BLOCK) {
    ++ch.keepAliveCount;
    if (rc == MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Sent keepalive # %d on %s(%s)", ch.keepAliveCount.load(), ch.name, s->logName);
      s->stats.ctlMsgsSent++;
      s->stats.ctlBytesSent += len;
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Did not send keepalive # %d on %s(%s) as socket was full", ch.keepAliveCount.load(),
                   ch.name, s->logName);
    }
    if (ch.keepAliveCount < s->shared_p->props.keepAliveLimit) return 0;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_KEEP_ALIVE_FAILURE, MQCLIENT_LOG_NOTICE,
                       "Session '%s' keep-alive on %s detected session down, %s", s->logName, ch.name,
                       _mqClient_getSessionDescription(s));
    // The parser is whoever reads the socket's: a requester may hold it.
    std::unique_lock<std::mutex> gate(s->leadGate, std::try_to_lock);
    if (gate.owns_lock()) MQCLIENT_LOG(MQCLIENT_LOG_INFO, "At time of failure: bytesInBuf=%d", (int)ch.parser.bytesInBuf);
  } else if (rc == MQCLIENT_NOT_READY) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' not ready to send keep-alive for %s in session state %s", s->logName,
                 ch.name, _mqClient_sessionStateText(s->state.load()));
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Error sending keep-alive for %s for session '%s', reason '%s'", ch.name,
                 s->logName, mqClient_getLastErrorInfo()->errorStr);
    return rc;
  }
  // The session fails from here: the context thread applies it with the
  // error just stored.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_channel_failLocked(&ch, "_mqClient_sendSessionFailCmd");
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return MQCLIENT_FAIL;
}

void keepAliveCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr) return;
  s->keepAliveTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session '%s' keep-alive timer expired, %s keep-alive count = %d", s->logName,
               s->channel.name, s->channel.keepAliveCount.load());
  if (sendKeepAlive(s) != 0) return;
  if (_mqClient_startKeepAliveTimer(s) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "_mqClient_sessionKeepAliveTimeoutCallback for session '%s' could not start keep-alive timer",
                       s->logName);
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    _mqClient_channel_failLocked(&s->channel, "_mqClient_sendSessionFailCmd");
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  }
}

// The login, once the connect completed (and any login delay is over).
void loginAndListen(_mqClient_session_t *s) {
  if (sendLogin(s) != MQCLIENT_OK) {
    _mqClient_handleChannelFailure(s);
    return;
  }
  if (registerEvents(&s->channel, _MQCLIENT_FD_READ) != MQCLIENT_OK) _mqClient_handleChannelFailure(s);
}

void loginDelayCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr) return;
  s->loginDelayTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  if (s->channel.state == _MQCLIENT_CHANNEL_STATE_CONNECTING) loginAndListen(s);
}

void readableOrFail(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  if (readAndParse(s, ch) != 0) _mqClient_handleChannelFailure(s);
}

void flushOnWrite(_mqClient_session_t *s, _mqClient_channel_t *ch, bool established) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  int rc = _mqClient_sendBufferedDataNonBlocking(s, ch);
  bool empty = !_mqClient_hasBufferedTx(ch);
  bool raise = false, cacheWaiting = false;
  if (rc == MQCLIENT_OK && empty && established && (s->flags & 1u)) {
    s->flags &= ~1u;
    raise = true;
  }
  if (rc == MQCLIENT_OK && empty && established && (s->flags & 2u)) {
    s->flags &= ~2u;
    cacheWaiting = true;
  }
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (!established)
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_sendBufferedDataNonBlocking() in state %s due to write event, rc = %s",
                 _mqClient_channelStateText(ch->state), _mqClient_returnCodeText(rc));
  if (rc != MQCLIENT_OK) {
    _mqClient_handleChannelFailure(s);
    return;
  }
  if (raise) _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
  if (cacheWaiting) _mqClient_cacheSession_sendQueuedRequests(s);
  if (established) {
    _mqClient_pubFlow_handleEvent(s->pubFlow_p, pubEvent_TransportReady);
    _mqClient_transactedSession_pubFlowsEvent(s, pubEvent_TransportReady);
  }
}

// Whether the connection under way is to a web host (HTTP or WebSocket).
bool onWebHost(const _mqClient_session_t *s) {
  return s->curHost >= 0 && s->hosts[s->curHost].kind == _MQCLIENT_TRANSPORT_KIND_WEB;
}

}  // namespace

void _mqClient_session_readLeftOver(_mqClient_session_t *s) {
  _mqClient_channel_t *ch = &s->channel;
  // Only the connection whose failure is being handled: once it is cleaned
  // up (or a new one is under way) there is nothing of it left to read.
  if (ch->state != _MQCLIENT_CHANNEL_STATE_FAILED || ch->transport_p == nullptr || !ch->parserInit ||
      !onWebHost(s))
    return;
  // The session goes down with the sender's reason, whatever this read meets.
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  readAndParse(s, ch);
  _mqClient_error_restore(&saved);
}

void _mqClient_stopTimer(_mqClient_session_t *s, mqClient_context_timerId_t *id_p) {
  if (*id_p == MQCLIENT_CONTEXT_TIMER_ID_INVALID) return;
  mqClient_context_stopTimer(s->owner.contextHandle, id_p);
  *id_p = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
}

int _mqClient_startKeepAliveTimer(_mqClient_session_t *s) {
  int32_t ms = s->shared_p->props.keepAliveIntervalMs;
  if (ms < 1) {
    // The two-connection web protocols are always kept alive: without it a
    // router gone away is never noticed on the waiting receive connection.
    if (!_mqClient_session_twoChannelWeb(s)) return 0;
    ms = 3000;
  }
  _mqClient_stopTimer(s, &s->keepAliveTimerId);
  return mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, (uint32_t)ms,
                                     keepAliveCallback, s->handle, &s->keepAliveTimerId) == MQCLIENT_OK
             ? 0
             : -1;
}

void _mqClient_sessionFdCallback(mqClient_opaqueContext, int fd, uint32_t events, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr) return;
  _mqClient_channel_t *ch = &s->channel;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Fd %d event(s) %x received in %s state %s for session '%s'", fd, events, ch->name,
               _mqClient_channelStateText(ch->state), s->logName);
  bool readable = (events & (_MQCLIENT_FD_READ | _MQCLIENT_FD_RESUMEREAD)) != 0;
  switch (ch->state) {
    case _MQCLIENT_CHANNEL_STATE_IDLE:
      unregisterAll(ch);
      return;
    case _MQCLIENT_CHANNEL_STATE_CONNECTING:
      if (events & _MQCLIENT_FD_ERROR) {
        if (mqClient_getLastErrorInfo()->subCode == MQCLIENT_SUBCODE_OK)
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_DEBUG,
                             "TCP connection failure for fd %d", fd);
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s' error attempting transport connection, %s", s->logName,
                     _mqClient_getSessionDescription(s));
        _mqClient_handleChannelFailure(s);
        return;
      }
      if (events & _MQCLIENT_FD_WRITE) {
        ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_WRITE);
        int32_t delay = s->shared_p->props.loginDelayTimeMs;
        if (delay > 0) {
          if (mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, (uint32_t)delay,
                                          loginDelayCallback, s->handle, &s->loginDelayTimerId) == MQCLIENT_OK)
            return;
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Session '%s' could not start _mqClient_sessionSendLoginTimeout", s->logName);
        }
        loginAndListen(s);
      }
      return;
    case _MQCLIENT_CHANNEL_STATE_ESTABLISH_HTTP:
    case _MQCLIENT_CHANNEL_STATE_LOGIN:
    case _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS:
    case _MQCLIENT_CHANNEL_STATE_AD_HANDSHAKE:
    case _MQCLIENT_CHANNEL_STATE_WAIT_FOR_LOGIN:
      if (events & _MQCLIENT_FD_ERROR) {
        MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' error attempting transport connection, %s", s->logName,
                     _mqClient_getSessionDescription(s));
        _mqClient_handleChannelFailure(s);
        return;
      }
      if (readable) {
        readableOrFail(s, ch);
        if (ch->state == _MQCLIENT_CHANNEL_STATE_FAILED || ch->state == _MQCLIENT_CHANNEL_STATE_IDLE) return;
      }
      if (events & _MQCLIENT_FD_WRITE) {
        flushOnWrite(s, ch, false);
        // A re-apply paused between batches goes on with the next one.
        if (ch->state == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS && s->reapplyPending != 0) {
          s->reapplyPending = 0;
          if (_mqClient_reapplySubscriptionsStep(s, ch) != 0) _mqClient_handleChannelFailure(s);
        }
      }
      return;
    case _MQCLIENT_CHANNEL_STATE_ESTABLISHED:
      if (events & _MQCLIENT_FD_ERROR) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s' error on transport connection, %s", s->logName,
                     _mqClient_getSessionDescription(s));
        _mqClient_handleChannelFailure(s);
        return;
      }
      if (readable) {
        readableOrFail(s, ch);
        if (ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED) return;
      }
      if (events & _MQCLIENT_FD_WRITE) flushOnWrite(s, ch, true);
      return;
    case _MQCLIENT_CHANNEL_STATE_FAILED:
      // Failed by another thread (a requester's read, a send) or a timer,
      // which posted its failure: this event may come first, and the
      // session goes down here with the reason that thread kept.
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' shut down due to error", s->logName);
      unregisterAll(ch);
      _mqClient_channel_restoreFailure(ch);
      _mqClient_handleChannelFailure(s);
      return;
    case _MQCLIENT_CHANNEL_STATE_DISCONNECTING:
    case _MQCLIENT_CHANNEL_STATE_SWITCHING_TRANSPORTS:  // the old stack is on its way out
      return;
    default:
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR, "Bad %s state of %d for session '%s'",
                         ch->name, (int)ch->state.load(), s->logName);
      _mqClient_handleChannelFailure(s);
  }
}

int _mqClient_handleChannelFailure(_mqClient_session_t *s) {
  _mqClient_channel_t &ch = s->channel;
  // A WebSocket peer that sent its close ended the connection: that is the
  // failure the session reports, whatever the read made of it.
  if (ch.ws.peerClosed && onWebHost(s) &&
      _mqClient_webProtocols_current(&s->web) == _MQCLIENT_WEB_WS_BINARY)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, _mqClient_channel_errorLogLevel(&ch),
                       "WebSocket transport disconnected by peer for session '%s', connection '%s', %s", s->logName,
                       ch.name, _mqClient_getSessionDescription(s));
  // A web connection that fails while still establishing its transport
  // tries the session's next web protocol on the same host.
  if ((ch.state == _MQCLIENT_CHANNEL_STATE_CONNECTING || ch.state == _MQCLIENT_CHANNEL_STATE_ESTABLISH_HTTP) &&
      _mqClient_session_downgradeWeb(s, "Connection Failure"))
    return _mqClient_reconnectSameHost(s);
  mqClient_subCode_t sc = mqClient_getLastErrorInfo()->subCode;
  if (((ch.state == _MQCLIENT_CHANNEL_STATE_CONNECTING || ch.state == _MQCLIENT_CHANNEL_STATE_ESTABLISH_HTTP) &&
       sc == MQCLIENT_SUBCODE_COMMUNICATION_ERROR) ||
      (ch.state == _MQCLIENT_CHANNEL_STATE_LOGIN && sc == MQCLIENT_SUBCODE_PROTOCOL_ERROR))
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Protocol or communication error when attempting to login for session '%s'; are session HOST and PORT correct? %s",
                 s->logName, _mqClient_getSessionDescription(s));
  ch.state = _MQCLIENT_CHANNEL_STATE_FAILED;
  return _mqClient_updateSessionState(s);
}

namespace {

const char *channelName(_mqClient_session_t *s) {
  if (s->numHosts == 0) return "tcp_TxRx";
  const _mqClient_hostAddr_t &h = s->hosts[s->curHost >= 0 ? s->curHost : 0];
  switch (h.kind) {
    case _MQCLIENT_TRANSPORT_KIND_WEB:
      if (_mqClient_session_twoChannelWeb(s)) {
        _mqClient_http_setProtocol(&s->channel.http, _mqClient_webProtocols_current(&s->web), h.tls);
        return s->channel.http.txConn.name;
      }
      return h.tls ? "wss_binary_TxRx" : "ws_binary_TxRx";
    case _MQCLIENT_TRANSPORT_KIND_SHM:
      return h.tls ? "shms_TxRx" : "shm_TxRx";
    case _MQCLIENT_TRANSPORT_KIND_LISTEN:
      return h.tls ? "listens" : "listen";
    default:
      return h.tls ? "tcps_TxRx" : "tcp_TxRx";
  }
}

}  // namespace

void _mqClient_transportProtocolName(_mqClient_session_t *s) {
  _mqClient_channel_t &ch = s->channel;
  ch.name = channelName(s);
  // The layers that log under the connection's name follow it: the
  // WebSocket layer is set up before the session has a name for its
  // channel, and the name changes with the host and the web protocol.
  ch.ws.connName = ch.name;
  ch.zip.connName = ch.name;
}

bool _mqClient_session_twoChannelWeb(const _mqClient_session_t *s) {
  if (s->numHosts == 0) return false;
  const _mqClient_hostAddr_t &h = s->hosts[s->curHost >= 0 ? s->curHost : 0];
  if (h.kind != _MQCLIENT_TRANSPORT_KIND_WEB) return false;
  int32_t web = _mqClient_webProtocols_current(&s->web);
  return web == _MQCLIENT_WEB_HTTP_BINARY || web == _MQCLIENT_WEB_HTTP_BINARY_STREAMING;
}

int _mqClient_session_forceFailureLocked(_mqClient_session_t *s, void *arg_p) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_session_forceFailure called for session '%s'", s->logName);
  _mqClient_transport_t *t = s->channel.transport_p;
  if (t == nullptr) return MQCLIENT_NOT_READY;
  int rc = t->ops.control(t, _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL, arg_p);
  // Over HTTP the layer on top carries the transmit connection only; the
  // receive connection is a stack of its own (closed, like the layer,
  // under the session mutex), which the router would go on answering.
  _mqClient_http_t &h = s->channel.http;
  if (rc == MQCLIENT_OK && h.self == t && h.rxTop != nullptr) {
    int rx = h.rxTop->ops.control(h.rxTop, _MQCLIENT_TRANSPORT_CTL_FORCE_FAIL, arg_p);
    if (rx == MQCLIENT_FAIL) rc = rx;  // Not ready: that connection has no socket to fail
  }
  return rc;
}

int _mqClient_session_forceFailure(void *sessionHandle, void *arg_p) {
  _mqClient_sessionRef ref(sessionHandle);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in _mqClient_session_forceFailure", sessionHandle);
    return MQCLIENT_FAIL;
  }
  // The stack changes on the context thread under the session mutex.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  int rc = _mqClient_session_forceFailureLocked(s, arg_p);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return rc;
}

void _mqClient_cleanUpConnection(_mqClient_session_t *s, int32_t newState, bool stopConnectTimer) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_cleanUpConnection, session '%s', new session state is %s, flag %d",
               s->logName, _mqClient_sessionStateText(newState), stopConnectTimer ? 1 : 0);
  _mqClient_channel_t &ch = s->channel;
  _mqClient_session_closeLead(s);
  if (stopConnectTimer) _mqClient_stopTimer(s, &s->connectTimerId);
  _mqClient_stopTimer(s, &s->keepAliveTimerId);
  _mqClient_stopTimer(s, &s->loginDelayTimerId);
  _mqClient_pubFlow_handleEvent(s->pubFlow_p, newState == _MQCLIENT_SESSION_STATE_RECONNECTING
                                                    ? pubEvent_Reconnecting
                                                    : pubEvent_SessionDown);
  _mqClient_flow_sessionDown(s);
  _mqClient_transactedSession_sessionDown(s, newState);
  if (newState != _MQCLIENT_SESSION_STATE_RECONNECTING) {
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    _mqClient_condition_releaseBlockedWaiters(&ch.sendCond, "_mqClient_cleanUpConnection");
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  }
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // What peers subscribed to through this session ends with its
  // connection; a child's peers are in its parent's table, with the
  // other children's.
  _mqClient_session_t *rs = _mqClient_session_routingSession(s);
  if (rs->subs.storageReady) _mqClient_subscriptionStorage_removeAllForSession(&rs->subs, s, rs == s, rs->handle);
  if (rs == s) s->routing.active = false;  // the next connection routes once its peer subscribes again
  s->routing.discardMark = false;
  s->accepted = s->autoDestroy;  // a session that served a connection listens again
  s->state = newState;
  ch.state = _MQCLIENT_CHANNEL_STATE_DISCONNECTING;
  s->reapplyPending = 0;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  unregisterAll(&ch);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  ch.state = _MQCLIENT_CHANNEL_STATE_IDLE;
  _mqClient_freeTxBuffer(&ch);
  _mqClient_combineDrop(&ch);
  ch.keepAliveCount = 0;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (ch.parserInit) _mqClient_dmf_resetParser(&ch.parser);
  if (ch.transport_p != nullptr) {
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    ch.transport_p->ops.close(ch.transport_p);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  }
  _mqClient_releaseShmChannel(s);
}

int _mqClient_channel_connect(_mqClient_channel_t *ch) {
  _mqClient_session_t *s = ch->session_p;
  _mqClient_hostAddr_t &h = s->hosts[s->curHost];
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Connect channel (%s), current transport %s, final transport %s for session '%s'",
               ch->name, _mqClient_transportProtocolText(_MQCLIENT_TRANSPORT_KIND_TCP),
               _mqClient_transportProtocolText(h.kind), s->logName);
  s->stats.connectAttempts++;
  _mqClient_session_closeLead(s);
  ch->state = _MQCLIENT_CHANNEL_STATE_CONNECTING;
  // Senders and flushes read the stack from other threads: it changes
  // under the send lock, and the old one waits for a flush inside it.
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  ch->failureKept = false;
  _mqClient_transportOwner_retire(&s->owner, ch->transport_p);
  ch->transport_p = nullptr;
  bool built = _mqClient_channel_setTransport(&ch->transport_p, &_mqClient_tcpTransportOps_g,
                                              _mqClient_sessionFdCallback, s->handle, &ch->socket, "TCP",
                                              MQCLIENT_LOG_NOTICE) == MQCLIENT_OK;
  built = built && (!h.socks5Proxy || _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_socks5TransportOps_g,
                                                                     &ch->proxy, "SOCKS5") == MQCLIENT_OK);
  built = built && (!h.httpProxy || h.socks5Proxy ||
                    _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_httpcTransportOps_g, &ch->proxy,
                                                   "HTTPC") == MQCLIENT_OK);
  built = built && (!h.tls || _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_sslClientTransportOps_g,
                                                             &ch->ssl, "SSL-client") == MQCLIENT_OK);
  // Compressed bytes travel inside the frames, so the frames sit below.
  int32_t web = h.web ? _mqClient_webProtocols_current(&s->web) : _MQCLIENT_WEB_NONE;
  if (web != _MQCLIENT_WEB_NONE && web != _MQCLIENT_WEB_WS_BINARY) _mqClient_http_setProtocol(&ch->http, web, h.tls);
  built = built && (web != _MQCLIENT_WEB_WS_BINARY ||
                    _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_webSocketTransportOps_g, &ch->ws,
                                                   "WebSocket") == MQCLIENT_OK);
  built = built && (web == _MQCLIENT_WEB_NONE || web == _MQCLIENT_WEB_WS_BINARY ||
                    _mqClient_channel_addTransport(&ch->transport_p, &_mqClient_httpTransportOps_g, &ch->http,
                                                   "HTTP") == MQCLIENT_OK);
  built = built && (!h.compressed || _mqClient_channel_addTransport(&ch->transport_p,
                                                                    &_mqClient_compressionTransportOps_g, &ch->zip,
                                                                    "compression") == MQCLIENT_OK);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (!built) {
    ch->state = _MQCLIENT_CHANNEL_STATE_IDLE;
    return MQCLIENT_FAIL;
  }
  _mqClient_transport_t *top = ch->transport_p;
  int rc = top->ops.open(&s->owner, top, &h);
  if (rc != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s', could not open transport for %s", s->logName,
                 _mqClient_getSessionDescription(s));
    ch->state = _MQCLIENT_CHANNEL_STATE_IDLE;
    return rc;
  }
  if (h.compressed && !h.tls) top->ops.control(top, _MQCLIENT_TRANSPORT_CTL_START_COMPRESSION, nullptr);
  return MQCLIENT_OK;
}

void _mqClient_channel_destroy(_mqClient_channel_t *ch) {
  _mqClient_session_t *s = ch->session_p;
  _mqClient_session_closeLead(s);
  ch->state = _MQCLIENT_CHANNEL_STATE_IDLE;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_freeTxBuffer(ch);
  _mqClient_combineDrop(ch);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (ch->parserInit) _mqClient_dmf_resetParser(&ch->parser);
  if (ch->transport_p != nullptr) {
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    ch->transport_p->ops.close(ch->transport_p);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  }
  _mqClient_releaseShmChannel(s);
}
