// A change of the session's client name. The router knows a client by its
// name, and the session's P2P inbox topic holds it, so on an established
// connection the change is a client-control update to the router; the name
// is the session's once the router took it, and the change is finished when
// the router confirmed the inbox subscription under it (or found the inbox
// unchanged). Every later login carries the new name. Without a connection
// the name is the session's at once; while a login under the old name is
// out, the update waits until the session is up, and a connection lost
// before the answer sends it again once the reconnection is up.
//
// A blocked changer waits for the end; a non-blocking one hears of it
// through event 18, or event 19 when the router refused the change.
//
// The phase moves on the context thread under the change's mutex; the
// changer takes the mutex to start a change and to collect its outcome.
#include <cstdio>
#include <cstring>

#include "mqClientLog.h"
#include "mqClientSessionInt.h"

namespace {

int32_t phaseOf(_mqClient_session_t *s) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  int32_t phase = nc.phase;
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  return phase;
}

// Context thread. Once a change waits for the router, its end is
// announced (answers are read on this thread, so none comes before this).
void setPhase(_mqClient_session_t *s, int32_t phase) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  nc.phase = phase;
  nc.viaRouter = true;
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
}

// Ends a pending change with result (error: what a failure reports). A
// changer that already returned (announce) hears of it through an event
// unless it blocks: 18 for success, 19 only for a refusal by the router.
void settle(_mqClient_session_t *s, int result, const mqClient_errorInfo_t &error, bool announce, bool refusal) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  if (nc.phase == _MQCLIENT_NAMECHANGE_NONE) {
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    return;
  }
  nc.phase = _MQCLIENT_NAMECHANGE_NONE;
  nc.result = result;
  nc.error = error;
  nc.done = true;
  bool blocking = nc.blocking;
  void *correlation = nc.correlation_p;
  _mqClient_condition_releaseBlockedWaiters(&nc.cond, "_mqClient_clientNameChange_complete");
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  if (!announce || blocking) return;
  if (result == MQCLIENT_OK)
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_MODIFYPROP_OK, 200, _mqClient_session_p2pTopic(s).c_str(),
                               correlation, false);
  else if (refusal)
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL, (uint32_t)error.responseCode,
                               error.errorStr, correlation, false);
}

void settleOk(_mqClient_session_t *s, bool announce) {
  mqClient_errorInfo_t none{};
  none.responseCode = 200;
  settle(s, MQCLIENT_OK, none, announce, false);
}

void settleFailed(_mqClient_session_t *s, bool announce, bool refusal) {
  settle(s, MQCLIENT_FAIL, *mqClient_getLastErrorInfo(), announce, refusal);
}

// The name is the session's: every later login and the sender stamps carry
// it. Context thread.
void commitName(_mqClient_session_t *s) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  snprintf(s->shared_p->props.clientName, sizeof s->shared_p->props.clientName, "%s", nc.newName);
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  s->dmf.props.clientName = s->shared_p->props.clientName;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' client name is now '%s'", s->logName, s->dmf.props.clientName.c_str());
}

// The client-control update with the new name; its answer comes back as a
// client-control response (mqClientSessionReceive.cpp). Context thread.
int sendUpdate(_mqClient_session_t *s) {
  char name[sizeof s->nameChange.newName];
  _MQCLIENT_MUTEX_LOCK(&s->nameChange.mutex);
  snprintf(name, sizeof name, "%s", s->nameChange.newName);
  _MQCLIENT_MUTEX_UNLOCK(&s->nameChange.mutex);
  char buf[_MQCLIENT_DMF_CLIENTCTL_UPDATE_MAX];
  uint32_t size = 0;
  _mqClient_dmf_buildClientCtlUpdate(buf, &size, name);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' asks the router for the client name '%s'", s->logName, name);
  int rc = _mqClient_sendControlMsg(&s->channel, buf, size);
  if (rc == MQCLIENT_OK) setPhase(s, _MQCLIENT_NAMECHANGE_UPDATE);
  return rc;
}

// A change the context thread has started; one only requested is decided
// by applyNewName from the state it then finds.
bool started(int32_t phase) {
  return phase == _MQCLIENT_NAMECHANGE_DEFERRED || phase == _MQCLIENT_NAMECHANGE_UPDATE ||
         phase == _MQCLIENT_NAMECHANGE_INBOX;
}

bool loginOut(int32_t channelState) {
  return channelState == _MQCLIENT_CHANNEL_STATE_LOGIN || channelState == _MQCLIENT_CHANNEL_STATE_AD_HANDSHAKE ||
         channelState == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
}

// Context thread: starts the change the changer posted, which waits for
// this to return and then finds the outcome, or the phase that goes on, in
// the record.
int applyNewName(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s", handle,
                       "_mqClient_session_changeClientName");
    return MQCLIENT_FAIL;
  }
  if (phaseOf(s) != _MQCLIENT_NAMECHANGE_REQUESTED) return MQCLIENT_OK;  // a destroy ended it
  int32_t channelState = s->channel.state.load();
  if (s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED && channelState == _MQCLIENT_CHANNEL_STATE_ESTABLISHED) {
    if (sendUpdate(s) != MQCLIENT_OK) settleFailed(s, false, false);
  } else if (loginOut(channelState)) {
    setPhase(s, _MQCLIENT_NAMECHANGE_DEFERRED);
  } else {
    commitName(s);
    if (_mqClient_setDefaultP2PTopic(s) != 0) MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s", mqClient_getLastErrorInfo()->errorStr);
    settleOk(s, false);
  }
  return MQCLIENT_OK;
}

}  // namespace

int _mqClient_clientNameChange_init(_mqClient_session_t *s) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (_mqClient_mutexInit(&nc.mutex) != 0) return MQCLIENT_FAIL;
  if (_mqClient_condition_init(_MQCLIENT_COND_MODIFY_PROP, &nc.cond, s, &nc.mutex, MQCLIENT_LOG_NOTICE) != 0) {
    _mqClient_mutexDestroy(&nc.mutex);
    return MQCLIENT_FAIL;
  }
  nc.phase = _MQCLIENT_NAMECHANGE_NONE;
  nc.ready = true;
  return MQCLIENT_OK;
}

void _mqClient_clientNameChange_destroy(_mqClient_session_t *s) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (!nc.ready) return;
  _mqClient_condition_destroy(&nc.cond);
  _mqClient_mutexDestroy(&nc.mutex);
  nc.ready = false;
}

void _mqClient_clientNameChange_complete(_mqClient_session_t *s, bool ok) {
  if (!s->nameChange.ready || phaseOf(s) != _MQCLIENT_NAMECHANGE_INBOX) return;
  if (ok)
    settleOk(s, true);
  else
    settleFailed(s, true, false);
}

void _mqClient_clientNameChange_takeName(_mqClient_session_t *s) {
  if (phaseOf(s) != _MQCLIENT_NAMECHANGE_UPDATE) return;
  commitName(s);
  setPhase(s, _MQCLIENT_NAMECHANGE_INBOX);
}

void _mqClient_clientNameChange_followInbox(_mqClient_session_t *s) {
  if (phaseOf(s) != _MQCLIENT_NAMECHANGE_INBOX) return;
  // The answer named the inbox (or the default one was made from the new
  // name); an unchanged one completes the change here and now.
  std::string inbox = _mqClient_session_p2pTopic(s);
  if (_mqClient_subscriptionStorage_setP2PTopic(s, inbox.c_str(), inbox.size()) != MQCLIENT_OK)
    settleFailed(s, true, false);
}

void _mqClient_clientNameChange_refused(_mqClient_session_t *s) {
  if (!s->nameChange.ready || !started(phaseOf(s))) return;
  settleFailed(s, true, true);
}

void _mqClient_clientNameChange_sessionUp(_mqClient_session_t *s) {
  if (phaseOf(s) != _MQCLIENT_NAMECHANGE_DEFERRED) return;
  if (sendUpdate(s) != MQCLIENT_OK) settleFailed(s, true, false);
}

void _mqClient_clientNameChange_connectionLost(_mqClient_session_t *s) {
  if (!s->nameChange.ready) return;
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (s->state.load() == _MQCLIENT_SESSION_STATE_RECONNECTING && !s->destroying.load()) {
    // The reconnection logs in under the name the session has: one the
    // router took is confirmed by the inbox that reconnection re-applies;
    // an update that got no answer goes again once the session is up.
    _MQCLIENT_MUTEX_LOCK(&nc.mutex);
    if (nc.phase == _MQCLIENT_NAMECHANGE_UPDATE) nc.phase = _MQCLIENT_NAMECHANGE_DEFERRED;
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    return;
  }
  if (!started(phaseOf(s))) return;
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "Client name change for session '%s' ended with its connection", s->logName);
  settleFailed(s, true, false);
  _mqClient_error_restore(&saved);
}

void _mqClient_clientNameChange_destroying(_mqClient_session_t *s) {
  if (!s->nameChange.ready || phaseOf(s) == _MQCLIENT_NAMECHANGE_NONE) return;
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OBJECT_DESTROYED, MQCLIENT_LOG_INFO,
                     "Client name change for session '%s' ended by the session's destroy", s->logName);
  settleFailed(s, false, false);
  _mqClient_error_restore(&saved);
}

std::string _mqClient_session_p2pTopic(_mqClient_session_t *s) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (!nc.ready) return s->p2pTopic;  // creation or teardown: one thread
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  std::string topic = s->p2pTopic;
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  return topic;
}

bool _mqClient_session_isReplyInbox(_mqClient_session_t *s, const char *dest) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (nc.ready) _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  const size_t n = strnlen(s->p2pTopic, sizeof s->p2pTopic);
  // The topic holds no NUL: a shorter `dest` differs inside the prefix.
  const bool same = strncmp(dest, s->p2pTopic, n) == 0 && strcmp(dest + n, "/_") == 0;
  if (nc.ready) _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  return same;
}

void _mqClient_session_clientName(_mqClient_session_t *s, char *buf, size_t size) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (nc.ready) _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  snprintf(buf, size, "%s", s->shared_p->props.clientName);
  if (nc.ready) _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
}

void _mqClient_session_setP2PTopicText(_mqClient_session_t *s, const char *topic) {
  // Process-wide, so that no two sessions' stamps are alike.
  static std::atomic<uint64_t> lastStamp{0};
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (nc.ready) _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  snprintf(s->p2pTopic, sizeof s->p2pTopic, "%s", topic);
  s->p2pTopicStamp.store(lastStamp.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  if (nc.ready) _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_defaultP2PTopic set to %s for session '%s'", topic, s->logName);
}

int _mqClient_session_changeClientName(mqClient_opaqueSession session, const char *name, bool blocking,
                                       void *correlation_p) {
  static const char fn[] = "_mqClient_session_changeClientName";
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load() || !s->nameChange.ready) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s",
                       session, fn);
    return MQCLIENT_FAIL;
  }
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (name == nullptr || name[0] == '\0' || strlen(name) >= sizeof nc.newName) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid client name '%s' for session '%s' in %s", name ? name : "", s->logName, fn);
    return MQCLIENT_FAIL;
  }
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  if (nc.phase != _MQCLIENT_NAMECHANGE_NONE) {
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_NOTICE,
                       "Client name change already in progress for session '%s' in %s", s->logName, fn);
    return MQCLIENT_FAIL;
  }
  nc.phase = _MQCLIENT_NAMECHANGE_REQUESTED;
  nc.blocking = blocking;
  nc.viaRouter = false;
  nc.done = false;
  nc.correlation_p = correlation_p;
  snprintf(nc.newName, sizeof nc.newName, "%s", name);
  uint64_t expiry = _mqClient_condition_setTimeout(&nc.cond, s->shared_p->props.modifyPropTimeoutMs);
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  int rc = _mqClient_session_postFunc(s, applyNewName, true, fn);
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  if (rc != MQCLIENT_OK && nc.phase == _MQCLIENT_NAMECHANGE_REQUESTED) {
    nc.phase = _MQCLIENT_NAMECHANGE_NONE;  // it never ran
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    return MQCLIENT_FAIL;
  }
  // What waits for the router ends with an event for a non-blocking
  // changer, even when the answer was quicker than this thread's wake-up.
  if (!blocking && nc.viaRouter) {
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    return MQCLIENT_IN_PROGRESS;
  }
  int w = 0;
  while (!nc.done && w == 0) w = _mqClient_condition_wait(&nc.cond, expiry, fn);
  if (!nc.done) {
    // Nobody waits any more; the change itself goes on to its end, which
    // a blocking change tells nobody.
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    if (w == 1) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                         "Client name change timed out for session '%s' in %s", s->logName, fn);
      return MQCLIENT_INCOMPLETE;
    }
    return MQCLIENT_FAIL;
  }
  int result = nc.result;
  mqClient_errorInfo_t error = nc.error;
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  if (result != MQCLIENT_OK) _mqClient_error_restore(&error);
  return result;
}
