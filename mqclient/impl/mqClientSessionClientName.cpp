// A change of the session's client name. The name is part of the P2P
// inbox topic, so the change is finished only when the router has
// confirmed the inbox subscription under the new name (or found the base
// unchanged); until then it is pending. A blocked changer waits for that
// confirmation; a non-blocking one hears of it through event 18, or 19
// when the router refused the new inbox.
#include <cstdio>
#include <cstring>

#include "mqClientLog.h"
#include "mqClientSessionInt.h"

int _mqClient_clientNameChange_init(_mqClient_session_t *s) {
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (_mqClient_mutexInit(&nc.mutex) != 0) return MQCLIENT_FAIL;
  if (_mqClient_condition_init(_MQCLIENT_COND_MODIFY_PROP, &nc.cond, s, &nc.mutex, MQCLIENT_LOG_NOTICE) != 0) {
    _mqClient_mutexDestroy(&nc.mutex);
    return MQCLIENT_FAIL;
  }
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
  _mqClient_clientNameChange_t &nc = s->nameChange;
  if (!nc.ready) return;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  if (!nc.pending) {
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    return;
  }
  nc.pending = false;
  nc.result = ok ? MQCLIENT_OK : MQCLIENT_FAIL;
  nc.error = *mqClient_getLastErrorInfo();
  bool blocking = nc.blocking;
  void *correlation = nc.correlation_p;
  nc.done = true;
  _mqClient_condition_releaseBlockedWaiters(&nc.cond, "_mqClient_clientNameChange_complete");
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  if (blocking) return;
  if (ok)
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_MODIFYPROP_OK, 200, s->p2pTopic, correlation, false);
  else
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL, (uint32_t)nc.error.responseCode,
                               nc.error.errorStr, correlation, false);
}

namespace {

// Context thread: the new name, the new inbox topic and its subscription.
// An established session removes the old inbox and adds the new one now; a
// session between connections sends the new inbox when it re-applies.
int applyNewName(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return MQCLIENT_FAIL;
  _mqClient_clientNameChange_t &nc = s->nameChange;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  snprintf(s->shared_p->props.clientName, sizeof s->shared_p->props.clientName, "%s", nc.newName);
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  int rc = _mqClient_setDefaultP2PTopic(s);
  if (rc == 0) rc = _mqClient_subscriptionStorage_setP2PTopic(s, s->p2pTopic, strlen(s->p2pTopic));
  if (rc != MQCLIENT_OK) _mqClient_clientNameChange_complete(s, false);
  return MQCLIENT_OK;  // the outcome reaches the changer through the record
}

}  // namespace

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
  if (nc.pending) {
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_NOTICE,
                       "Client name change already in progress for session '%s' in %s", s->logName, fn);
    return MQCLIENT_FAIL;
  }
  nc.pending = true;
  nc.blocking = blocking;
  nc.done = false;
  nc.correlation_p = correlation_p;
  snprintf(nc.newName, sizeof nc.newName, "%s", name);
  uint64_t expiry = _mqClient_condition_setTimeout(&nc.cond, s->shared_p->props.modifyPropTimeoutMs);
  _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
  int rc = _mqClient_session_postFunc(s, applyNewName, false, fn, true);
  if (rc != MQCLIENT_OK) {
    _MQCLIENT_MUTEX_LOCK(&nc.mutex);
    nc.pending = false;
    _MQCLIENT_MUTEX_UNLOCK(&nc.mutex);
    return rc;
  }
  if (!blocking) return MQCLIENT_IN_PROGRESS;
  _MQCLIENT_MUTEX_LOCK(&nc.mutex);
  int w = 0;
  while (!nc.done && w == 0) w = _mqClient_condition_wait(&nc.cond, expiry, fn);
  if (!nc.done) {
    // Nobody waits any more: a late confirmation completes nothing.
    nc.pending = false;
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
