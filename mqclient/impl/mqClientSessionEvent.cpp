// The session state machine: channel state changes become session states
// and session events. Events reach the application on the context thread
// only, directly when the raiser already is that thread, otherwise through
// the command pipe.
#include <cstdlib>
#include <cstring>

#include "mqClientCacheSession.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

// Turns channel state changes into session states, and failures and recoveries into events for the
// application. _mqClient_updateSessionState compares the session's state with its channel's, then
// brings the session up, tries another host or fails it, waking blocked threads on the way. Events
// enter here: they are dropped once the session is being destroyed, passed to the family for a
// child, and otherwise logged and delivered, by direct callback or as a queued command. Slot
// results, state writes and the shared error are guarded by the shared mutex, so a woken thread
// finds them complete.
int _mqClient_sendSessionEvent(_mqClient_session_t *s, mqClient_sessionEvent_t event, uint32_t responseCode,
                               const char *info, void *correlation, bool queued) {
  if (s->eventCallback == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Null event callback pointer for session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  if (info == nullptr) info = "";
  if (s->destroying.load()) return MQCLIENT_OK;  // the application's handle is gone
  // A child's events are its family's.
  if (s->parent_p != nullptr) return _mqClient_session_familyEvent(s, event, responseCode, info, correlation, queued);
  // An acknowledgement's info is no text of the application's: its pointer is what tells it.
  if (event == MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT)
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Invoking session '%s' event callback '%p' for event %s (%d), response code %u, info '%p', user data '%p'",
                 s->logName, (void *)s->eventCallback, _mqClient_sessionEventText(event), (int)event, responseCode,
                 (const void *)info, s->eventUser_p);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Invoking session '%s' event callback '%p' for event %s (%d), response code %u, info '%s', user data '%p'",
                 s->logName, (void *)s->eventCallback, _mqClient_sessionEventText(event), (int)event, responseCode,
                 info, s->eventUser_p);
  return _mqClient_session_deliverEvent(s, event, responseCode, info, correlation, queued);
}

int _mqClient_session_deliverEvent(_mqClient_session_t *s, mqClient_sessionEvent_t event, uint32_t responseCode,
                                   const char *info, void *correlation, bool queued) {
  // Repeated from the sender because this function can also be entered directly, and strdup below
  // must not get a null.
  if (info == nullptr) info = "";
  if (s->destroying.load()) return MQCLIENT_OK;
  // Lives on this stack and borrows the caller's info text, so in a direct callback both are valid
  // only until the callback returns.
  mqClient_sessionEventInfo_t ei{event, responseCode, info, correlation};
  // A requester reading the socket queues the events it raises for the
  // context thread, as a parse there does.
  if (_mqClient_leadingSession_t != nullptr || s->inRx) queued = true;
  // A direct call needs both: nobody asked for queueing and this is the context thread. Any other
  // case goes through the command below.
  if (!queued && _mqClient_isContextThread(s->context_p)) {
    s->eventCallback(s->handle, &ei, s->eventUser_p);
    return MQCLIENT_OK;
  }
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_SESSION_EVENTCALLBACK;
  cmd.arg.ptr_p = s->handle;
  // Copied at the time of raising, since later calls on this thread could overwrite the last error
  // before the command is carried out.
  cmd.u.event.savedErrorInfo = *mqClient_getLastErrorInfo();
  cmd.u.event.eventInfo = ei;
  // The executor frees the info of every event but an acknowledgement,
  // whose info is a literal of the flow's.
  cmd.u.event.eventInfo.info_p = event == MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT ? info : strdup(info);
  cmd.u.event.callback_p = s->eventCallback;
  cmd.u.event.callbackUser_p = s->eventUser_p;
  return _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.event, queued, "_mqClient_sendSessionEvent");
}

// The text is built in a buffer of the calling thread, so the next call on the same thread
// overwrites it. Without thread data the result is an empty string, not null.
const char *_mqClient_getSessionDescription(_mqClient_session_t *s) {
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  if (td == nullptr) return "";
  char *buf = td->sessionDesc;
  size_t size = sizeof td->sessionDesc;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  char name[sizeof p.clientName];
  _mqClient_session_clientName(s, name, sizeof name);
  int n = snprintf(buf, size, "client name '%s'", name);
  auto add = [&](const char *fmt, const char *a, const char *b) {
    // snprintf returns the length it wanted, not what it wrote. With size 100, n at 90 and a
    // 20-character piece, n becomes 110: the text is cut at 99 characters and later pieces are
    // skipped instead of being written past the end.
    if (n < 0 || (size_t)n >= size) return;
    n += snprintf(buf + n, size - (size_t)n, fmt, a, b);
  };
  // The VPN name in use wins over the configured one, which serves only while the former is empty.
  const char *vpn = !s->dmf.vpnNameInUse.empty() ? s->dmf.vpnNameInUse.c_str() : p.vpnName;
  // The helper passes two strings every time, so a format with a single value ends in a spare %s
  // that is fed an empty string.
  if (*vpn != '\0') add(", VPN name '%s'%s", vpn, "");
  _mqClient_transport_t *t = s->channel.transport_p;
  int fd = -1;
  if (t != nullptr && s->channel.socket.ref.fd >= 0) {
    // Starts empty so that the text stays well formed if the transport writes nothing.
    char peer[64] = "";
    t->ops.control(t, _MQCLIENT_TRANSPORT_CTL_PEER_TEXT, peer);
    const char *hostText = s->curHost >= 0 ? s->hostTexts[s->curHost] : "";
    add(", peer host '%s' address '%s'", _mqClient_hostTextForLog(hostText).c_str(), peer);
    // Set only when there is an open socket; it decides below whether a local address can be
    // given.
    fd = s->channel.socket.ref.fd;
  } else if (s->curHost >= 0) {
    // With no open socket the address comes from the host list, and the local part is left out.
    char ip[128];
    _mqClient_sockAddrStorage_getIpAddrAsString(&s->hosts[s->curHost].addr, ip, sizeof ip);
    add(", peer address '%s'%s", ip, "");
  }
  if (fd >= 0) {
    char local[128] = "";
    // The index is -1 when no host is current; entry 0 then stands in so that the array is not
    // read before its start.
    _mqClient_getSockNameAsIpPortString(fd, &s->hosts[s->curHost >= 0 ? s->curHost : 0], local, sizeof local);
    add(", connection '%s' local address '%s'", s->channel.name, local);
  }
  buf[size - 1] = '\0';
  return buf;
}

// The buffer must hold 256 bytes, as its size is assumed and not passed. previousState is the
// state before the session came up and chooses between the connection and reconnection wording.
void _mqClient_formatSessionUpInfo(_mqClient_session_t *s, char *buf, int32_t previousState) {
  const size_t size = 256;
  // Without a current host there is no array entry to read, so a fixed text is given and the
  // counters are left out.
  if (s->curHost < 0) {
    snprintf(buf, size, "host '%s', %s", "unknown: curHost=-1", "");
    buf[size - 1] = '\0';
    return;
  }
  char addr[128] = "";
  size_t alen = 0;
  _mqClient_getSockAddrAsString(&s->hosts[s->curHost], addr, sizeof addr, &alen);
  int n = snprintf(buf, size, "host '%s', %s", _mqClient_hostTextForLog(s->hostTexts[s->curHost]).c_str(), addr);
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  auto add = [&](const char *fmt, int a, int b) {
    char piece[96];
    int k = snprintf(piece, sizeof piece, fmt, a, b);
    // A piece is added whole or not at all. With n at 240, a piece of 15 fits and its terminator
    // takes byte 255, while one of 16 is dropped. A first part that was already cut short leaves n
    // at 256 or more, which blocks every later piece.
    if (n >= 0 && (size_t)(n + k) < size) {
      memcpy(buf + n, piece, (size_t)k + 1);
      n += k;
    }
  };
  // The index counts from 0 and the text from 1: index 0 of three hosts reads "host 1 of 3".
  add(" (host %d of %d)", s->curHost + 1, (int)s->numHosts);
  // The first attempt is not a retry, so 2 retries per host read "of 3".
  add(" (host connection attempt %d of %d)", s->hostAttempt, p.connectRetriesPerHost + 1);
  // A first connection allows one attempt more than its retries, so 3 reads "of 4". When
  // reconnecting, every attempt is a retry and 3 reads "of 3".
  if (previousState == _MQCLIENT_SESSION_STATE_CONNECTING)
    add(" (total connection attempt %d of %d)", s->passAttempt, p.connectRetries + 1);
  else
    add(" (total reconnection attempt %d of %d)", s->passAttempt, p.reconnectRetries);
  buf[size - 1] = '\0';
}

// Every blocked requester learns the session went down.
void _mqClient_failAllRequests(_mqClient_session_t *s, const char *caller) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  for (uint32_t i = 0; i < sh->numSlots; ++i) {
    _mqClient_requestSlot_t &slot = sh->slots_p[i];
    // Only slots with a blocked requester get a result. Clearing the waiting flag keeps a second
    // call from overwriting a result that has not been collected yet.
    if (slot.inUse && slot.waiting) {
      slot.result = MQCLIENT_INCOMPLETE;
      slot.failSubCode = MQCLIENT_SUBCODE_COMMUNICATION_ERROR;
      slot.waiting = 0;
    }
  }
  // The wake-ups come after all results are written and under the same lock, so no requester can
  // see its slot half updated. Slots without a waiter are signalled too.
  for (uint32_t i = 0; i < sh->numSlots; ++i) _mqClient_condition_releaseBlockedWaiters(&sh->slots_p[i].cond, caller);
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
}

// The command is queued even when the caller is the context thread, so the failure is not handled
// inside the caller's own stack. The current error travels with it.
void _mqClient_session_postFail(_mqClient_session_t *s, const char *caller) {
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_SESSION_FAIL;
  cmd.arg.ptr_p = s->handle;
  cmd.u.event.savedErrorInfo = *mqClient_getLastErrorInfo();
  _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.event, true, caller);
}

static void releaseConnectWaiters(_mqClient_session_t *s) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // The flags are set under the lock and before the wake-up, so a thread that tests them under the
  // same mutex cannot miss the change.
  s->stateChanged = true;
  s->upReleased = true;
  _mqClient_condition_releaseBlockedWaiters(&s->shared_p->connectCond, "_mqClient_updateSessionState");
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

// The state can be read without the lock; writing it under the mutex keeps it in step with threads
// that test it while holding that mutex.
static void setState(_mqClient_session_t *s, int32_t state) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->state = state;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

void _mqClient_session_setFailed(_mqClient_session_t *s) {
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->state = _MQCLIENT_SESSION_STATE_FAILED;
  // State and error change under one lock, so whoever holds the mutex and sees the failed state
  // also finds the error belonging to it.
  s->shared_p->sharedError = s->lastFailure;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

namespace {

int updateState(_mqClient_session_t *s) {
  // Taken before anything else, because the calls below may overwrite the thread's last error, and
  // this one is what the events report.
  s->lastFailure = *mqClient_getLastErrorInfo();
  _mqClient_channel_t &ch = s->channel;
  // This copy keeps the state from before the change. Later branches use it to tell a first
  // connection from a reconnection after s->state has moved on.
  int32_t state = s->state.load();
  // The receive connection of a two-connection web protocol lives inside
  // the HTTP layer and follows the channel's state.
  if (_mqClient_session_twoChannelWeb(s))
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "_mqClient_updateSessionState for session '%s', current session state = %s, %s state = %s, %s state = %s",
                 s->logName, _mqClient_sessionStateText(state), ch.name, _mqClient_channelStateText(ch.state),
                 ch.http.rxConn.name, _mqClient_channelStateText(ch.state));
  else
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_updateSessionState for session '%s', current session state = %s, %s state = %s",
                 s->logName, _mqClient_sessionStateText(state), ch.name, _mqClient_channelStateText(ch.state));
  bool up = ch.state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  bool failed = ch.state == _MQCLIENT_CHANNEL_STATE_FAILED;
  if (state > 7) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Unexpected session '%s' state of %d when session state being updated", s->logName, (int)state);
    return 0;
  }
  switch (state) {
    // In these states a channel change has no effect, so a failure reported twice does not raise a
    // second down event.
    case _MQCLIENT_SESSION_STATE_IDLE:
    case _MQCLIENT_SESSION_STATE_FAILED:
    case _MQCLIENT_SESSION_STATE_DISCONNECTING:
      return 0;
    case _MQCLIENT_SESSION_STATE_ESTABLISHED:
    case _MQCLIENT_SESSION_STATE_ESTABLISHED_COMM_FAILURE:
    case _MQCLIENT_SESSION_STATE_FAILED_NO_RETRY: {
      // Anything short of an established channel counts as down here, not just the failed state.
      if (up) return 0;
      _mqClient_stopTimer(s, &s->keepAliveTimerId);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "session '%s' down, session state = %s", s->logName,
                   _mqClient_sessionStateText(state));
      mqClient_sessionEvent_t event = MQCLIENT_SESSION_EVENT_DOWN_ERROR;
      // A retry count of -1 or of at least 1 permits reconnecting and 0 does not. A session being
      // destroyed or marked for no retry goes straight to failure.
      bool retry = state != _MQCLIENT_SESSION_STATE_FAILED_NO_RETRY &&
                   (s->reconnectRetries == -1 || s->reconnectRetries >= 1) && !s->destroying.load();
      if (!retry) {
        _mqClient_cleanUpConnection(s, _MQCLIENT_SESSION_STATE_FAILED, true);
        // Cache requests are failed on this path only; when a reconnection is tried they are left
        // pending.
        _mqClient_cacheSession_failAllRequests(s, s->lastFailure.subCode);
        releaseConnectWaiters(s);
      } else {
        // From here until a host is chosen there is no current one, which the text functions above
        // recognise by -1.
        s->curHost = -1;
        setState(s, _MQCLIENT_SESSION_STATE_RECONNECTING);
        s->reconnecting = true;
        // Each outage starts with the full retry budget, and the attempt number shown in the up
        // text starts over.
        s->connectCountdown = s->reconnectRetries;
        s->perHostCountdown = 0;
        s->passAttempt = 0;
        _mqClient_condition_setTimeout(&s->shared_p->connectCond, s->reconnectWaitLimitMs);
        _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
        // Reset before the attempt starts, so that a release made during the attempt is not wiped
        // out afterwards.
        s->upReleased = false;
        _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
        // The saved failure is the one the events report, not whatever the
        // first reconnection attempt leaves behind.
        mqClient_errorInfo_t saved = s->lastFailure;
        // Zero means that an attempt is under way and turns the event into a reconnecting notice.
        // Otherwise the down error stands and threads blocked in connect are let go.
        if (_mqClient_tryConnectingToNextHost(s) == 0)
          event = MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE;
        else
          releaseConnectWaiters(s);
        s->lastFailure = saved;
      }
      // Blocked requests fail even if a reconnection has begun, as their replies were due on the
      // lost connection. They are failed before the event, so the application's callback does not
      // hold them up.
      _mqClient_failAllRequests(s, "_mqClient_cleanup_requestResponseExpected");
      _mqClient_failSubscriptionWaiters(s, "_mqClient_updateSessionState");
      _mqClient_provision_failAll(s);
      _mqClient_sendSessionEvent(s, event, (uint32_t)s->lastFailure.responseCode, s->lastFailure.errorStr, nullptr,
                                 false);
      _mqClient_flow_sessionDown(s);
      // The state is read afresh, since the steps above have moved it on from the copy taken at
      // the start.
      _mqClient_transactedSession_sessionDown(s, s->state.load());
      _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
      // Threads waiting for room to send would otherwise sleep on, as the lost connection will not
      // drain.
      _mqClient_condition_releaseBlockedWaiters(&ch.sendCond, "_mqClient_updateSessionState");
      _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
      return 0;
    }
    case _MQCLIENT_SESSION_STATE_CONNECTING:
    case _MQCLIENT_SESSION_STATE_RECONNECTING: {
      int rc = 0;
      if (up) {
        // A connection that is up has no use for its connect timer; left
        // running it would fail the session when it fires.
        _mqClient_stopTimer(s, &s->connectTimerId);
        // Cleared before the timer starts, so that misses counted on an earlier connection are not
        // held against this one.
        ch.keepAliveCount = 0;
        if (_mqClient_startKeepAliveTimer(s) != 0) {
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                             "_mqClient_updateSessionState for session '%s' could not start keep-alive timer",
                             s->logName);
          // A connection without keep-alive is not accepted: the session fails although its
          // channel is up, and blocked connects are released so that they do not wait out their
          // time.
          setState(s, _MQCLIENT_SESSION_STATE_FAILED);
          _mqClient_sendSessionEvent(s,
                                     state == _MQCLIENT_SESSION_STATE_CONNECTING
                                         ? MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR
                                         : MQCLIENT_SESSION_EVENT_DOWN_ERROR,
                                     0, "Internal timer error", nullptr, false);
          releaseConnectWaiters(s);
          return -1;
        }
        _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
        // The state and the tick at which it was reached change together under the lock.
        s->state = _MQCLIENT_SESSION_STATE_ESTABLISHED;
        s->establishedTick = s->context_p->timers.tickTime.load();
        _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
        s->reconnecting = false;
        _mqClient_session_openLead(s);
        char info[256];
        // The old state is passed, because s->state already reads established. The same text goes
        // to the event, or to the transacted sessions if they withhold it.
        _mqClient_formatSessionUpInfo(s, info, state);
        // After a reconnection "Session reconnected" waits until every
        // transacted session is open again.
        if (state == _MQCLIENT_SESSION_STATE_CONNECTING || !_mqClient_transactedSession_withholdReconnected(s, info))
          _mqClient_sendSessionEvent(s,
                                     state == _MQCLIENT_SESSION_STATE_CONNECTING
                                         ? MQCLIENT_SESSION_EVENT_UP_NOTICE
                                         : MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE,
                                     0, info, nullptr, false);
        // The login of this connection found another virtual router than
        // the one before: what the application knows of it is stale.
        if (s->dmf.routerChanged) {
          // Cleared before the event goes out, so that one router change is announced once.
          s->dmf.routerChanged = false;
          _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED, 0,
                                     s->dmf.virtualRouterName.c_str(), nullptr, false);
          // The resets must precede the session-up calls below, or flows and transacted sessions
          // would resume with what they kept from the former router.
          _mqClient_flow_reset(s);
          _mqClient_transactedSession_reset(s);
        }
        _mqClient_flow_sessionUp(s);
        _mqClient_transactedSession_sessionUp(s);
        _mqClient_clientNameChange_sessionUp(s);
        _mqClient_pubFlow_handleEvent(s->pubFlow_p, pubEvent_HandshakeComplete);
      } else if (!failed) {
        // Of the states between connecting and established, only this one needs work from the
        // session; in the others it waits for the next change.
        if (ch.state == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS) {
          rc = _mqClient_startSubscriptions(s);
          // A nonzero result falls through to the common end, which releases the blocked connects
          // and returns it to the caller.
          if (rc == 0) return 0;
        } else {
          return 0;
        }
      } else {
        // While another attempt can be started the session keeps its state and raises no event;
        // the rest of this branch is the final failure.
        if (!s->destroying.load() && _mqClient_tryConnectingToNextHost(s) == 0) return 0;
        _mqClient_pubFlow_handleEvent(s->pubFlow_p, pubEvent_SessionDown);
        _mqClient_session_setFailed(s);
        _mqClient_cleanUpConnection(s, _MQCLIENT_SESSION_STATE_FAILED, true);
        _mqClient_failAllRequests(s, "_mqClient_cleanup_requestResponseExpected");
        _mqClient_provision_failAll(s);
        _mqClient_cacheSession_failAllRequests(s, s->lastFailure.subCode);
        _mqClient_failSubscriptionWaiters(s, "_mqClient_updateSessionState");
        // The old state names the event: a first connection that never came up is a failed
        // connect, while an exhausted reconnection is a session down.
        _mqClient_sendSessionEvent(s,
                                   state == _MQCLIENT_SESSION_STATE_CONNECTING
                                       ? MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR
                                       : MQCLIENT_SESSION_EVENT_DOWN_ERROR,
                                   (uint32_t)s->lastFailure.responseCode, s->lastFailure.errorStr, nullptr, false);
      }
      // Let a blocked connect see the outcome, with the failure it reports.
      _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
      // Written before the release below, so that a woken connect finds the error in place. After
      // success the shared error is left as it was.
      if (s->state.load() != _MQCLIENT_SESSION_STATE_ESTABLISHED) s->shared_p->sharedError = s->lastFailure;
      _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
      releaseConnectWaiters(s);
      // A connection that failed for good also returns 0 here; the outcome is read from the state
      // and the shared error, not from this value.
      return rc;
    }
  }
  return 0;
}

}  // namespace

int _mqClient_updateSessionState(_mqClient_session_t *s) {
  // The destroy check comes after the update, so that the failure has been handled and its event
  // raised before the session is scheduled to go.
  int rc = updateState(s);
  // The child of an accepted connection goes with its connection.
  if (s->autoDestroy && s->state.load() == _MQCLIENT_SESSION_STATE_FAILED) _mqClient_delayedSessionDestroy(s);
  return rc;
}

int _mqClient_sessionFailCmd(void *session_p) {
  auto *s = static_cast<_mqClient_session_t *>(session_p);
  // Messages the router sent before the failure reach the application
  // before the session's down event.
  _mqClient_session_readLeftOver(s);
  int rc = _mqClient_updateSessionState(s);
  // A session whose destroy was put off, for a call still inside it, goes
  // through the destroy again: whatever that call waits for fails once
  // more, now that the failure has been handled, and the destroy stays put
  // off until the call leaves. (A claim alone is no such mark: the thread
  // that claimed may still be using the session, and queues the destroy
  // itself.)
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // Copied out so that the destroy below runs without the mutex held.
  bool putOff = s->destroyDeferred;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  // The session may not outlive this call, so nothing after it touches s and the result was saved
  // beforehand.
  if (putOff) _mqClient_doSessionDestroy(s->handle.load());
  return rc;
}
