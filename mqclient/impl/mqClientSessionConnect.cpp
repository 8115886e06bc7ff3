// Bringing a session up: the public connect, the walk over the host list
// with its connect and retry-wait timers, and one connection attempt. The
// same walk serves a reconnection; what happens once the transport is open
// (login, subscriptions) is the channel's.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "mqClientSessionInt.h"

namespace {

void connectTimeoutCallback(mqClient_opaqueContext, void *user_p);
void downgradeTimeoutCallback(mqClient_opaqueContext, void *user_p);
void retryWaitCallback(mqClient_opaqueContext, void *user_p);

_mqClient_session_t *timerSession(void *user_p) { return _mqClient_sessionLookup(user_p); }

int startConnectTimer(_mqClient_session_t *s, int32_t ms, mqClient_context_timerCallbackFunc cb) {
  _mqClient_stopTimer(s, &s->connectTimerId);
  if (mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, (uint32_t)ms, cb, s->handle,
                                  &s->connectTimerId) != MQCLIENT_OK) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "mqClient_session_connect for session '%s' could not start connect timer for duration of %d ms",
                       s->logName, ms);
    return -1;
  }
  return 0;
}

void resetWebProtocol(_mqClient_session_t *s) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->web.pos = 0;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

int giveUp(_mqClient_session_t *s) {
  // The shared error goes first: the clean-up below already shows FAILED.
  _mqClient_session_setFailed(s);
  _mqClient_cleanUpConnection(s, _MQCLIENT_SESSION_STATE_FAILED, true);
  _mqClient_formatSessionName(s, s->shared_p->props.vpnName);
  return MQCLIENT_FAIL;
}

int connectToHost(_mqClient_session_t *s) {
  _mqClient_hostAddr_t &h = s->hosts[s->curHost];
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Attempting to connect session '%s' to %s", s->logName,
               _mqClient_getSessionDescription(s));
  // Kerberos first: a session that cannot make its token (or, listening,
  // take its service credentials) opens no connection at all.
  if (s->shared_p->props.authenticationScheme == _MQCLIENT_AUTH_GSS_KRB &&
      (h.kind == _MQCLIENT_TRANSPORT_KIND_LISTEN ? _mqClient_gssKrb_acquireServiceCreds(&s->gss, h.host_p, h.hostLen)
                                                  : _mqClient_gssKrb_initSecContext(&s->gss, h.host_p, h.hostLen)) !=
          MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Failed to generate a GSS Kerberos token on session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  _mqClient_transportProtocolName(s);
  _mqClient_session_setLoginHost(s, h);
  // A shared-memory entry makes its FIFO pair first and names it in the
  // login; the connection starts on TCP all the same.
  if (h.kind == _MQCLIENT_TRANSPORT_KIND_SHM) {
    if (_mqClient_session_openShm(s) != 0) return MQCLIENT_FAIL;
    s->dmf.host.transport = _MQCLIENT_TRANSPORT_SHM;
  }
  if (h.kind == _MQCLIENT_TRANSPORT_KIND_LISTEN) return _mqClient_session_listen(s);
  int rc = _mqClient_channel_connect(&s->channel);
  // The login names the proxy the session came through (never its
  // credentials: the text holds only the scheme and the proxy host).
  s->dmf.proxyDescription = (h.socks5Proxy || h.httpProxy) && rc == MQCLIENT_OK ? s->channel.proxy.via : "";
  return rc;
}

// The connect timer of an entry: a web connection runs on the downgrade
// time unless its protocol is the list's last resort, HTTP_BINARY.
int startEntryTimer(_mqClient_session_t *s) {
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  bool web = s->hosts[s->curHost].web && p.downgradeTimeoutMs < p.connectTimeoutMs &&
             _mqClient_webProtocols_current(&s->web) != _MQCLIENT_WEB_HTTP_BINARY;
  return startConnectTimer(s, web ? p.downgradeTimeoutMs : p.connectTimeoutMs,
                           web ? downgradeTimeoutCallback : connectTimeoutCallback);
}

// A web session whose transport is not up within the downgrade time moves
// to its next web protocol; with none left, or once the transport is up
// and only the login is missing, the attempt fails.
void downgradeTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = timerSession(user_p);
  if (s == nullptr) return;
  s->connectTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  if ((s->channel.state == _MQCLIENT_CHANNEL_STATE_CONNECTING ||
       s->channel.state == _MQCLIENT_CHANNEL_STATE_ESTABLISH_HTTP) &&
      _mqClient_session_downgradeWeb(s, "Timeout")) {
    _mqClient_reconnectSameHost(s);
    return;
  }
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_DEBUG, "Session transport protocol downgrade timeout");
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Transport protocol downgrade for session '%s' timed out (no more downgrades possible), %s",
               s->logName, _mqClient_getSessionDescription(s));
  s->channel.state = _MQCLIENT_CHANNEL_STATE_FAILED;
  _mqClient_updateSessionState(s);
}

void connectTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = timerSession(user_p);
  if (s == nullptr) return;
  s->connectTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // A web connection whose connect time is not above its downgrade time
  // runs on the connect timer; a stall still moves it to the next protocol.
  if ((s->channel.state == _MQCLIENT_CHANNEL_STATE_CONNECTING ||
       s->channel.state == _MQCLIENT_CHANNEL_STATE_ESTABLISH_HTTP) &&
      _mqClient_session_downgradeWeb(s, "Timeout")) {
    _mqClient_reconnectSameHost(s);
    return;
  }
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_DEBUG, "Session connect timeout");
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Connect attempt for host '%s' for session '%s(%s)' timed out",
               s->curHost >= 0 ? _mqClient_hostTextForLog(s->hostTexts[s->curHost]).c_str() : "", s->logName,
               _mqClient_getSessionDescription(s));
  s->channel.state = _MQCLIENT_CHANNEL_STATE_FAILED;
  _mqClient_updateSessionState(s);
}

void retryWaitCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = timerSession(user_p);
  if (s == nullptr) return;
  s->connectTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // The failure that made us wait is what the events report.
  _mqClient_error_restore(&s->lastFailure);
  s->channel.state = _MQCLIENT_CHANNEL_STATE_FAILED;
  _mqClient_updateSessionState(s);
}

}  // namespace

void _mqClient_session_setLoginHost(_mqClient_session_t *s, const _mqClient_hostAddr_t &h) {
  s->dmf.host.transport = 1;
  s->dmf.host.tls = h.tls;
  s->dmf.host.compressed = h.compressed;
  s->dmf.host.web = h.web;
  // A peer whose login answer names no virtual router (another client
  // rather than a router) is known by its numeric address.
  char ip[INET6_ADDRSTRLEN] = "";
  _mqClient_sockAddrStorage_getIpAddrAsString(&h.addr, ip, sizeof ip);
  s->dmf.host.peerAddress = ip;
}

int _mqClient_session_startAcceptTimer(_mqClient_session_t *s) {
  _mqClient_stopTimer(s, &s->connectTimerId);
  return mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                     (uint32_t)s->shared_p->props.connectTimeoutMs, connectTimeoutCallback, s->handle,
                                     &s->connectTimerId) == MQCLIENT_OK
             ? 0
             : -1;
}

int _mqClient_tryConnectingToNextHost(_mqClient_session_t *s) {
  // The child of an accepted connection has nowhere to connect to: once
  // its connection fails it is done.
  if (s->autoDestroy) return giveUp(s);
  if (s->numHosts == 0) {
    _mqClient_condition_setTimeout(&s->shared_p->connectCond, -1);
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "session '%s' cur host index = %d, num hosts = %d, connect attempt countdown = %d",
               s->logName, s->curHost, (int)s->numHosts, s->connectCountdown);
  if (s->connectCountdown == 0 && s->perHostCountdown == 0) return giveUp(s);
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  int32_t state = s->state.load();
  for (;;) {
    if (s->perHostCountdown == 0 && s->curHost >= (int32_t)s->numHosts - 1) {
      // The pass is over: another one after a wait, or the end.
      s->curHost = -1;
      if (s->numHosts > 1) resetWebProtocol(s);
      if (s->connectCountdown != -1 && s->connectCountdown < 1) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                           "Unexpected connect attempt countdown value of %d", s->connectCountdown);
        return giveUp(s);
      }
      if (s->connectCountdown >= 1 && --s->connectCountdown == 0) return giveUp(s);
      s->perHostCountdown = 0;
      _mqClient_cleanUpConnection(s, state, true);
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Waiting %d ms before trying to connect again for session '%s'",
                   p.reconnectRetryWaitMs, s->logName);
      if (startConnectTimer(s, p.reconnectRetryWaitMs, retryWaitCallback) != 0) return giveUp(s);
      return 0;
    }
    _mqClient_cleanUpConnection(s, state, true);
    if (s->perHostCountdown != 0) {
      // Retry the same host, after a wait.
      if (s->retryWaitToggle != 1) {
        s->retryWaitToggle = 1;
        if (startConnectTimer(s, p.reconnectRetryWaitMs, retryWaitCallback) != 0) return giveUp(s);
        return 0;
      }
      if (s->perHostCountdown != -1) --s->perHostCountdown;
      s->retryWaitToggle = 0;
      ++s->hostAttempt;
    } else {
      // What an earlier host made us downgrade to says nothing of the
      // next one: it starts again from the first web protocol.
      if (s->curHost >= 0) resetWebProtocol(s);
      ++s->curHost;
      if (s->curHost == 0) ++s->passAttempt;
      s->perHostCountdown = p.connectRetriesPerHost;
      s->hostAttempt = 1;
    }
    int rc = connectToHost(s);
    if (rc == MQCLIENT_OK) {
      // A listening entry waits for a peer without a limit.
      bool listen = s->hosts[s->curHost].kind == _MQCLIENT_TRANSPORT_KIND_LISTEN;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Waiting %d ms while connecting to next host for session '%s'",
                   listen ? 0 : p.connectTimeoutMs, s->logName);
      if (!listen && startEntryTimer(s) != 0) return giveUp(s);
      return 0;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s' error attempting transport connection, %s", s->logName,
                 _mqClient_getSessionDescription(s));
    s->channel.state = _MQCLIENT_CHANNEL_STATE_CONNECTING;
    s->lastFailure = *mqClient_getLastErrorInfo();
    if (s->lastFailure.subCode == MQCLIENT_SUBCODE_COMMUNICATION_ERROR)
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "Protocol or communication error when attempting to login for session '%s'; are session HOST and PORT correct? %s",
                   s->logName, _mqClient_getSessionDescription(s));
  }
}

int _mqClient_reconnectSameHost(_mqClient_session_t *s) {
  _mqClient_cleanUpConnection(s, s->state.load(), true);
  if (connectToHost(s) == MQCLIENT_OK) {
    if (startEntryTimer(s) == 0) return 0;
    return giveUp(s);
  }
  // The next protocol cannot even start: the walk goes on as after any
  // failed attempt.
  s->lastFailure = *mqClient_getLastErrorInfo();
  s->channel.state = _MQCLIENT_CHANNEL_STATE_FAILED;
  return _mqClient_updateSessionState(s);
}

static int connectChildren(_mqClient_session_t *s);

int _mqClient_doSessionConnect(_mqClient_session_t *s) {
  int32_t state = s->state.load();
  if (state != _MQCLIENT_SESSION_STATE_IDLE) {
    if (state == _MQCLIENT_SESSION_STATE_FAILED)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "mqClient_session_connect called on session '%s' which was not idle, current session state = %s, cleaning up session",
                   s->logName, _mqClient_sessionStateText(state));
    else
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "mqClient_session_connect called on session '%s' which was not idle, current session state = %s, cleaning up session",
                   s->logName, _mqClient_sessionStateText(state));
    _mqClient_doSessionDisconnect(s);
  }
  s->curHost = -1;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->state = _MQCLIENT_SESSION_STATE_CONNECTING;
  s->retryWaitToggle = 0;
  s->upReleased = false;
  memset(&s->shared_p->sharedError, 0, sizeof s->shared_p->sharedError);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  s->reconnecting = false;
  s->connectCountdown = s->connectRetries == -1 ? -1 : s->connectRetries + 1;
  s->perHostCountdown = 0;
  s->passAttempt = 0;
  _mqClient_condition_setTimeout(&s->shared_p->connectCond, s->connectWaitLimitMs);
  int rc = _mqClient_tryConnectingToNextHost(s);
  if (rc != 0) {
    const mqClient_errorInfo_t *e = mqClient_getLastErrorInfo();
    if (e->errorStr[0] != '\0')
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Failure in connecting session '%s', reason '%s'", s->logName, e->errorStr);
    else
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Failure in connecting session '%s'", s->logName);
    mqClient_errorInfo_t saved = *e;
    _mqClient_doSessionDisconnect(s);
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    s->shared_p->sharedError = saved;
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    _mqClient_error_restore(&saved);
  }
  if (s->parent_p == nullptr && rc == 0) rc = connectChildren(s);
  return rc;
}

// A top-level session connects its children, each on its own. They all
// count as connecting first: one that fails at once must not look like the
// last of the family while the others have not started. The family fails
// to connect only when every child did.
static int connectChildren(_mqClient_session_t *s) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  std::vector<_mqClient_session_t *> children;
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
    if (!k->autoDestroy) children.push_back(k);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (children.empty()) return 0;
  for (_mqClient_session_t *k : children) _mqClient_session_countConnected(k);
  mqClient_errorInfo_t failure{};
  for (_mqClient_session_t *k : children) {
    if (_mqClient_doSessionConnect(k) == 0) continue;
    failure = *mqClient_getLastErrorInfo();
    k->countedConnected = false;
    s->childrenConnected.fetch_sub(1);
  }
  if (s->childrenConnected.load() > 0 || s->childrenEstablished.load() > 0) return 0;
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Failure in connecting session '%s', reason '%s'", s->logName, failure.errorStr);
  _mqClient_doSessionDisconnect(s);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->shared_p->sharedError = failure;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  _mqClient_error_restore(&failure);
  return MQCLIENT_FAIL;
}

static int doConnectCmd(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return MQCLIENT_FAIL;
  return _mqClient_doSessionConnect(s);
}

extern "C" mqClient_returnCode_t mqClient_session_connect(mqClient_opaqueSession session) {
  // Held until the last look at the session: an event or message callback
  // may destroy it meanwhile, and the destroy then waits for the reference.
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p'in mqClient_session_connect", session);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_session_connect called for session '%s'", s->logName);
  s->upReleased = false;
  _mqClient_sessionShared_t *sh = s->shared_p;
  // Queued even from the context thread: a connect from inside a callback
  // runs after it, not under the code that called back (it may tear down
  // the connection that code still works on). That thread cannot wait for
  // the session to come up either: it hears of it from the events.
  const bool onContext = _mqClient_isContextThread(s->context_p);
  int rc = _mqClient_session_postFunc(s, doConnectCmd, true, "mqClient_session_connect", true);
  if (rc != 0) return (mqClient_returnCode_t)rc;
  if (!sh->props.connectBlocking || onContext) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_session_connect for session '%s', connection in progress", s->logName);
    return MQCLIENT_IN_PROGRESS;
  }
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&sh->connectCond);
  int w = _mqClient_condition_wait(&sh->connectCond, expiry, "mqClient_session_connect");
  mqClient_errorInfo_t saved = sh->sharedError;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (w != 0) {
    if (_mqClient_sessionLookup(session) != nullptr) mqClient_session_disconnect(session);
    if (saved.subCode != MQCLIENT_SUBCODE_OK || saved.errorStr[0] != '\0') _mqClient_error_restore(&saved);
    if (w == 1) w = MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_session_connect for session '%s', connection state is %s", s->logName,
               _mqClient_sessionStateText(s->state.load()));
  return (mqClient_returnCode_t)w;
}

int _mqClient_session_postFunc(_mqClient_session_t *s, _mqClient_cmdFunc fn, bool confirm, const char *caller,
                               bool forceQueue) {
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_SESSION_FUNC;
  cmd.confirm = confirm ? 1 : 0;
  cmd.arg.ptr_p = s->handle;
  cmd.u.func.func_p = (void *)fn;
  return _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, forceQueue, caller);
}
