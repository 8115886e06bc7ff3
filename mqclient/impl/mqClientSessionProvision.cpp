// Endpoint provisioning: 32 slots, each holding one provision or
// deprovision request while its answer is outstanding. A request's
// correlation tag names its slot (tag AND 31); the answer (assured-delivery
// control types 8 and 9) completes the slot: a blocked requester wakes with
// the result, otherwise the session raises "Endpoint provision ok" or
// "Endpoint provision error" with the requester's correlation pointer. A
// session that goes down ends every outstanding request the same way, so
// nobody waits for an answer that cannot come. The slots change under the
// shared mutex; answers, timers and the clean-up run on the context thread.
#include <cstring>

#include "mqClientDmfAdCtl.h"
#include "mqClientSessionInt.h"

#define _MQCLIENT_PROVISION_SLOTS 32u

typedef struct _mqClient_provisionSlot {
  bool inUse;
  bool blocking;  // a requester waits on cond
  uint32_t tag;
  void *correlation_p;
  int32_t ignoreSubCode;  // an answer mapping to it counts as success
  int32_t result;
  mqClient_errorInfo_t error;  // what a blocked requester reports
  mqClient_context_timerId_t timerId;
  _mqClient_condition_t cond;  // kind 11
} _mqClient_provisionSlot_t;

typedef struct _mqClient_provisionTable {
  _mqClient_provisionSlot_t slots[_MQCLIENT_PROVISION_SLOTS];
  uint32_t outstanding;
  uint32_t nextTag;
  _mqClient_condition_t freeCond;  // kind 10: a slot to become free
} _mqClient_provisionTable_t;

namespace {

// The context thread's record of the session a slot timer names.
struct TimerArg {
  mqClient_opaqueSession session;
  uint32_t slot;
};

// Shared mutex held.
void freeSlot(_mqClient_provisionTable_t *t, _mqClient_provisionSlot_t *slot) {
  slot->inUse = false;
  slot->blocking = false;
  if (t->outstanding-- == _MQCLIENT_PROVISION_SLOTS)
    _mqClient_condition_releaseBlockedWaiters(&t->freeCond, "_mqClient_provision_freeSlot");
}

// Completes the slot with the thread's last error as its outcome: a blocked
// requester takes it, otherwise the event goes out and the slot is free.
// Shared mutex held; false when the event is the caller's to raise (after
// unlocking) with *corr_p.
bool complete(_mqClient_session_t *s, _mqClient_provisionSlot_t *slot, int32_t result, void **corr_p) {
  _mqClient_provisionTable_t *t = s->provision_p;
  slot->result = result;
  if (slot->blocking) {
    slot->error = *mqClient_getLastErrorInfo();
    slot->blocking = false;
    _mqClient_condition_releaseBlockedWaiters(&slot->cond, "_mqClient_provision_complete");
    return true;
  }
  _mqClient_stopTimer(s, &slot->timerId);
  *corr_p = slot->correlation_p;
  freeSlot(t, slot);
  return false;
}

void timeoutCallback(mqClient_opaqueContext, void *user_p) {
  auto *arg = static_cast<TimerArg *>(user_p);
  _mqClient_session_t *s = _mqClient_sessionLookup(arg->session);
  uint32_t index = arg->slot;
  if (s == nullptr || s->provision_p == nullptr) return;
  _mqClient_provisionSlot_t *slot = &s->provision_p->slots[index];
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  if (!slot->inUse) {
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return;
  }
  slot->timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                     "Endpoint provision response timeout (correlation tag %u) for session '%s'", slot->tag,
                     s->logName);
  void *corr = nullptr;
  bool handed = complete(s, slot, MQCLIENT_FAIL, &corr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (!handed)
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_PROVISION_ERROR, 0, mqClient_getLastErrorInfo()->errorStr,
                               corr, false);
}

// One argument record per slot, made with the table: a timer names its
// slot and session by it.
TimerArg *timerArgs(_mqClient_provisionTable_t *t) {
  return reinterpret_cast<TimerArg *>(reinterpret_cast<char *>(t) + sizeof *t);
}

}  // namespace

void _mqClient_provision_init(_mqClient_session_t *s) { s->provision_p = nullptr; }

static int ensureTable(_mqClient_session_t *s) {
  if (s->provision_p != nullptr) return MQCLIENT_OK;
  size_t size = sizeof(_mqClient_provisionTable_t) + _MQCLIENT_PROVISION_SLOTS * sizeof(TimerArg);
  auto *t = static_cast<_mqClient_provisionTable_t *>(calloc(1, size));
  if (t == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for endpoint provision slots of session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  _mqClient_condition_init(_MQCLIENT_COND_FREE_CORRELATION_TAG, &t->freeCond, s, &s->shared_p->mutex,
                           MQCLIENT_LOG_NOTICE);
  for (uint32_t i = 0; i < _MQCLIENT_PROVISION_SLOTS; ++i) {
    _mqClient_condition_init(_MQCLIENT_COND_CORRELATION_TAG_RESPONSE, &t->slots[i].cond, s, &s->shared_p->mutex,
                             MQCLIENT_LOG_NOTICE);
    t->slots[i].timerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  }
  s->provision_p = t;
  return MQCLIENT_OK;
}

void _mqClient_provision_free(_mqClient_session_t *s) {
  _mqClient_provisionTable_t *t = s->provision_p;
  if (t == nullptr) return;
  for (uint32_t i = 0; i < _MQCLIENT_PROVISION_SLOTS; ++i) {
    _mqClient_stopTimer(s, &t->slots[i].timerId);
    _mqClient_condition_destroy(&t->slots[i].cond);
  }
  _mqClient_condition_destroy(&t->freeCond);
  free(t);
  s->provision_p = nullptr;
}

int _mqClient_provision_response(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  if (!(p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "%s callback for session '%s': No correlation tag in provision response, %s", ch->name,
                       s->logName, _mqClient_getSessionDescription(s));
    return 0;
  }
  _mqClient_provisionTable_t *t = s->provision_p;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  _mqClient_provisionSlot_t *slot = t != nullptr ? &t->slots[p->correlationTag & 31u] : nullptr;
  if (slot == nullptr || !slot->inUse || slot->tag != p->correlationTag) {
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s': Correlation Tag %d now found in outstanding provision requests",
                 ch->name, s->logName, (int)p->correlationTag);
    return 0;
  }
  char text[256];
  _mqClient_routerResponseText(p, text, nullptr);
  bool ok = p->responseCode == 200;
  if (ok)
    _mqClient_error_setSubCode(MQCLIENT_SUBCODE_OK, "");
  else
    ok = _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text,
                                             slot->ignoreSubCode) == 0;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "message callback for session '%s': respCode = %d, response string = '%s'",
               s->logName, (int)p->responseCode, text);
  void *corr = nullptr;
  bool handed = complete(s, slot, ok ? MQCLIENT_OK : MQCLIENT_FAIL, &corr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (!handed)
    _mqClient_sendSessionEvent(s, ok ? MQCLIENT_SESSION_EVENT_PROVISION_OK : MQCLIENT_SESSION_EVENT_PROVISION_ERROR,
                               p->responseCode, text, corr, false);
  return 0;
}

void _mqClient_provision_failAll(_mqClient_session_t *s) {
  _mqClient_provisionTable_t *t = s->provision_p;
  if (t == nullptr) return;
  for (uint32_t i = 0; i < _MQCLIENT_PROVISION_SLOTS; ++i) {
    _mqClient_provisionSlot_t *slot = &t->slots[i];
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    if (!slot->inUse) {
      _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
      continue;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_cleanup_endpointResponseExpected() for session '%s':", s->logName);
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "Session disconnected while provision command outstanding");
    void *corr = nullptr;
    bool handed = complete(s, slot, MQCLIENT_FAIL, &corr);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    if (!handed)
      _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_PROVISION_ERROR, 0,
                                 "Session disconnected while provision command outstanding", corr, false);
    _mqClient_error_restore(&saved);
  }
}

int _mqClient_session_provisionEndpoint(mqClient_opaqueSession session, const char *queueName, bool add,
                                        bool blocking, void *correlation_p, int32_t ignoreSubCode) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in _mqClient_session_provisionEndpoint", session);
    return MQCLIENT_FAIL;
  }
  if (queueName == nullptr || queueName[0] == '\0' || strlen(queueName) > _MQCLIENT_DMF_MAX_QUEUE) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Bad endpoint name in _mqClient_session_provisionEndpoint for session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  _mqClient_sessionShared_t *sh = s->shared_p;
  const int32_t waitMs = sh->props.provisionTimeoutMs;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  if (ensureTable(s) != MQCLIENT_OK) {
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return MQCLIENT_FAIL;
  }
  _mqClient_provisionTable_t *t = s->provision_p;
  // Every slot frees within one request time of the oldest request: a
  // wait for a slot gets twice that, so the oldest one's timer comes first.
  uint64_t expiry = _mqClient_condition_setTimeout(&t->freeCond, waitMs > 0x3FFFFFFF ? waitMs : 2 * waitMs);
  while (t->outstanding >= _MQCLIENT_PROVISION_SLOTS) {
    int w = _mqClient_condition_wait(&t->freeCond, expiry, "_mqClient_session_provisionEndpoint");
    if (w != 0) {
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      return w == 1 ? MQCLIENT_WOULD_BLOCK : MQCLIENT_FAIL;
    }
  }
  uint32_t index = 0;
  while (t->slots[index].inUse) ++index;
  _mqClient_provisionSlot_t *slot = &t->slots[index];
  slot->inUse = true;
  slot->blocking = blocking;
  // 24 bits on the wire; the low five name the slot.
  slot->tag = ((t->nextTag++ << 5) | index) & 0xFFFFFFu;
  slot->correlation_p = correlation_p;
  slot->ignoreSubCode = ignoreSubCode;
  slot->result = MQCLIENT_FAIL;
  ++t->outstanding;
  char buf[600];
  uint32_t size = sizeof buf;
  int rc = _mqClient_dmf_buildEndpointProvision(buf, &size, &s->dmf, slot->tag, add, queueName);
  uint32_t tag = slot->tag;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (rc == 0) rc = _mqClient_sendAdAssuredCtrl(&s->channel, buf, size, 0);
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  if (rc != MQCLIENT_OK) {
    if (slot->inUse && slot->tag == tag) freeSlot(t, slot);
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return rc;
  }
  if (!blocking) {
    TimerArg *arg = &timerArgs(t)[index];
    arg->session = s->handle.load();
    arg->slot = index;
    if (slot->inUse && slot->tag == tag &&
        mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, (uint32_t)waitMs,
                                    timeoutCallback, arg, &slot->timerId) != MQCLIENT_OK)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not start the provision timer for session '%s'", s->logName);
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return MQCLIENT_IN_PROGRESS;
  }
  expiry = _mqClient_condition_setTimeout(&slot->cond, waitMs);
  int w = 0;
  while (slot->blocking && w == 0) w = _mqClient_condition_wait(&slot->cond, expiry, "_mqClient_session_provisionEndpoint");
  if (slot->blocking) {
    // No answer in time: the slot is given up; a late answer finds it free.
    freeSlot(t, slot);
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    if (w == 1)
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                         "Endpoint provision response timeout (correlation tag %u) for session '%s'", tag, s->logName);
    return MQCLIENT_FAIL;
  }
  int result = slot->result;
  mqClient_errorInfo_t error = slot->error;
  freeSlot(t, slot);
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (result != MQCLIENT_OK) _mqClient_error_restore(&error);
  return result;
}
