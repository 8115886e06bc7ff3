// Taking a session down: disconnect (the session ends IDLE and may connect
// again) and destroy (the handle is invalid at once, the work runs on the
// context thread). Neither leaves a thread blocked on the session: every
// waiter is woken or failed before the state it waits for goes away.
#include <cstring>
#include <vector>

#include "mqClientPubFlow.h"
#include "mqClientCacheSession.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

// The wait for buffered output to leave is bounded, so that a peer that
// stopped reading cannot hold a disconnect or a destroy forever.
constexpr int32_t kFlushWaitLimitMs = 10000;

int noopRx(void *, void *, void *) { return 0; }
void noopLegacyRx(void *, void *, void *) {}
void noopEvent(mqClient_opaqueSession, const mqClient_sessionEventInfo_t *, void *) {}

void flushWait(_mqClient_session_t *s, const char *caller) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _mqClient_channel_t &ch = s->channel;
  bool timedOut = false;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  if (s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED && !sh->props.discardTxMsgsOnDisconnect) {
    int32_t limit = ch.sendCond.timeoutMs;
    if (limit < 0 || limit > kFlushWaitLimitMs) limit = kFlushWaitLimitMs;
    uint64_t expiry = _mqClient_expiryAfterUs((uint64_t)limit * 1000u);
    while (s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED && _mqClient_hasBufferedTx(&ch)) {
      int w = _mqClient_condition_wait(&ch.sendCond, expiry, caller);
      if (w != 0) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Could not flush buffered data in %s, error '%s', for session '%s'", caller,
                     mqClient_getLastErrorInfo()->errorStr, s->logName);
        timedOut = true;
        break;
      }
    }
  }
  bool established = s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED && !timedOut;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  // Layers that hold output of their own (compression) push it out now;
  // their wait is bounded too, and is refused on the context thread.
  if (established && !_mqClient_isContextThread(s->context_p)) _mqClient_transportOwner_flush(&s->owner, &ch.transport_p);
}

// A family's output waits in its children: each is flushed in list order,
// each within the same bound. A child is held by a reference meanwhile,
// as one that served a peer may go on the context thread.
void flushChildren(_mqClient_session_t *s, const char *caller) {
  std::vector<void *> handles;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p) handles.push_back(k->handle.load());
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  for (void *h : handles) {
    _mqClient_sessionRef child(h);
    if (child.get() != nullptr && child.get()->parent_p == s) flushWait(child.get(), caller);
  }
}

// The destroy's claim gave the session a new handle, but the connection's
// top transport layer still hands its fd events the old one: they would
// find no session, nothing buffered would leave, and the flush could only
// wait out its limit and drop it. Context thread.
int retargetFdEvents(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return MQCLIENT_FAIL;
  if (s->channel.transport_p != nullptr) s->channel.transport_p->upcallUser_p = s->handle.load();
  return MQCLIENT_OK;
}

int doDisconnectCmd(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return MQCLIENT_FAIL;
  return _mqClient_doSessionDisconnect(s);
}

void unblockAll(_mqClient_session_t *s, const char *caller) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session '%s', unblocking all blocked threads due to %s", s->logName, caller);
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  s->upReleased = true;
  _mqClient_condition_releaseBlockedWaiters(&sh->connectCond, "_mqClient_unblockAllThreads");
  _mqClient_condition_releaseBlockedWaiters(&s->channel.sendCond, "_mqClient_unblockAllThreads");
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  _mqClient_failAllRequests(s, "_mqClient_cleanup_requestResponseExpected");
  _mqClient_provision_failAll(s);
  _mqClient_failSubscriptionWaiters(s, caller);
  _mqClient_cacheSession_failAllRequests(s, MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED);
}

}  // namespace

int _mqClient_doSessionDisconnect(_mqClient_session_t *s) {
  _mqClient_flow_sessionDisconnect(s);
  _mqClient_cleanUpConnection(s, _MQCLIENT_SESSION_STATE_DISCONNECTING, true);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_DEBUG, "Session '%s' disconnected", s->logName);
  unblockAll(s, "mqClient_session_disconnect");
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  s->flags = 0;
  _mqClient_pubFlow_handleEvent(s->pubFlow_p, pubEvent_UnblockSenders);
  s->state = _MQCLIENT_SESSION_STATE_IDLE;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  if (s->parent_p != nullptr) return 0;
  // The children go down with their top-level session; those that served
  // an accepted connection go for good.
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    _mqClient_session_t *k = s->firstChild_p;
    while (k != nullptr && !k->autoDestroy) k = k->nextChild_p;
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    if (k == nullptr) break;
    _mqClient_session_claimDestroy(k);
    _mqClient_doSessionDestroy(k->handle.load());
  }
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  std::vector<_mqClient_session_t *> children;
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p) children.push_back(k);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k : children) _mqClient_doSessionDisconnect(k);
  _mqClient_session_resetChildCounts(s);
  for (_mqClient_session_t *k : children) k->countedConnected = k->countedEstablished = false;
  return 0;
}

extern "C" mqClient_returnCode_t mqClient_session_disconnect(mqClient_opaqueSession session) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_disconnect", session);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_session_disconnect called for session '%s'", s->logName);
  bool onContext = _mqClient_isContextThread(s->context_p);
  if (!onContext) {
    flushWait(s, "mqClient_session_disconnect");
    flushChildren(s, "mqClient_session_disconnect");
    _mqClient_flow_waitUnbindsOnDisconnect(s);
  }
  if (!onContext) _mqClient_session_stopWeb(s);
  // From a receive callback the parser is still working on the channel:
  // the teardown waits until it is done.
  if (onContext && s->inRx)
    return (mqClient_returnCode_t)_mqClient_session_postFunc(s, doDisconnectCmd, false, "mqClient_session_disconnect",
                                                             true);
  return (mqClient_returnCode_t)_mqClient_session_postFunc(s, doDisconnectCmd, true, "mqClient_session_disconnect");
}

int _mqClient_doSessionDestroy(void *handle) {
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return 0;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_doSessionDestroy for session '%s'", s->logName);
  // No application callback runs from here on.
  s->rxMsgCallback = reinterpret_cast<mqClient_session_rxMsgCallbackFunc>(noopRx);
  s->legacyRxCallback = nullptr;
  s->eventCallback = noopEvent;
  (void)noopLegacyRx;
  _mqClient_flow_disableCallbacks(s);
  _mqClient_cacheSession_disableCallbacks(s);
  // A blocked client-name changer holds a reference this destroy would
  // otherwise wait for until the change timed out.
  _mqClient_clientNameChange_destroying(s);
  _mqClient_sessionShared_t *sh = s->shared_p;
  if (s->state.load() != _MQCLIENT_SESSION_STATE_IDLE) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session '%s', unblocking with fail all blocked threads due to %s", s->logName,
                 "mqClient_session_destroy");
    _mqClient_failAllRequests(s, "_mqClient_cleanup_requestResponseExpected");
    _mqClient_condition_failAllWaiters(&sh->connectCond, "_mqClient_failAllThreads");
    _mqClient_condition_failAllWaiters(&s->channel.sendCond, "_mqClient_failAllThreads");
    _mqClient_pubFlow_failWaiters(s->pubFlow_p);
    for (uint32_t i = 0; i < sh->numSlots; ++i)
      _mqClient_condition_failAllWaiters(&sh->slots_p[i].cond, "_mqClient_cleanup_requestResponseExpected");
    _mqClient_failSubscriptionWaiters(s, "_mqClient_failAllThreads");
    _mqClient_condition_failAllWaiters(&sh->subCond, "_mqClient_failAllThreads");
  }
  _mqClient_provision_failAll(s);
  _mqClient_stopTimer(s, &s->connectTimerId);
  _mqClient_stopTimer(s, &s->keepAliveTimerId);
  _mqClient_stopTimer(s, &s->loginDelayTimerId);
  // Blocked cache callers wake and leave (dropping their references).
  _mqClient_cacheSession_cancelForSessionDestroy(s);
  _mqClient_transactedSession_failAllThreads(s);
  bool onContext = _mqClient_isContextThread(s->context_p);
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  s->state = _MQCLIENT_SESSION_STATE_DISCONNECTING;
  s->channel.state = _MQCLIENT_CHANNEL_STATE_DISCONNECTING;
  int32_t refs = s->refCount.load();
  // A thread is still inside a call on the session: its last reference
  // posts this destroy again (the context thread never waits for one).
  if (refs > 0 && onContext) s->destroyDeferred = true;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (s->channel.transport_p != nullptr)
    s->channel.transport_p->ops.unregisterForFdEvents(&s->owner, s->channel.transport_p,
                                                      _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
  if (refs > 0) {
    if (onContext) return 0;
    _MQCLIENT_MUTEX_LOCK(&sh->mutex);
    uint64_t expiry = _mqClient_condition_calcAbsExpTime(&sh->refCond);
    int w = 0;
    while (s->refCount.load() > 0 && w == 0)
      w = _mqClient_condition_wait(&sh->refCond, expiry, "_mqClient_doSessionDestroy");
    refs = s->refCount.load();
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    if (refs > 0) {
      _MQCLIENT_MUTEX_LOCK(&s->context_p->mutex);
      uint32_t live = s->context_p->liveSessions;
      _MQCLIENT_MUTEX_UNLOCK(&s->context_p->mutex);
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Failed to destroy %d sessions", (int)live);
      return MQCLIENT_FAIL;
    }
  }
  _mqClient_pubFlow_destroy(s->pubFlow_p);
  _mqClient_destroyFlows(s);
  _mqClient_transactedSession_destroyAll(s);
  _mqClient_channel_destroy(&s->channel);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_doSessionDestroy '%s' cleanup condata complete", s->logName);
  // A family goes children first: they share this session's record.
  if (s->parent_p != nullptr)
    _mqClient_session_unlinkChild(s);
  else
    _mqClient_destroyChildSessions(s);
  _mqClient_context_t *c = s->context_p;
  bool top = s->parent_p == nullptr;
  if (top) _mqClient_context_removeSession(c, &s->link);
  _mqClient_freeOpaqueHandle(_mqClient_handleValue(s->handle));
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_doSessionDestroy '%s' complete", s->logName);
  _mqClient_session_free(s);
  if (top) _mqClient_context_sessionGone(c);
  return 0;
}

extern "C" mqClient_returnCode_t mqClient_session_destroy(mqClient_opaqueSession *session_p) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INIT_NOT_CALLED, MQCLIENT_LOG_WARNING,
                       "mqClient_initialize was not called before mqClient_session_destroy");
    return MQCLIENT_FAIL;
  }
  if (session_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null session reference in mqClient_session_destroy");
    return MQCLIENT_FAIL;
  }
  bool bad = false;
  _mqClient_session_t *s = _mqClient_session_claimHandle(*session_p, &bad);
  if (bad) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_destroy", *session_p);
    return MQCLIENT_FAIL;
  }
  int rc = MQCLIENT_OK;
  if (s != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Freed opaque handle '%p'", *session_p);
    rc = _mqClient_session_destroyClaimed(s);
  }
  *session_p = nullptr;
  return (mqClient_returnCode_t)rc;
}

int _mqClient_session_destroyClaimed(_mqClient_session_t *s) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_session_destroy called, session '%s'", s->logName);
  if (!_mqClient_isContextThread(s->context_p)) {
    _mqClient_session_postFunc(s, retargetFdEvents, true, "mqClient_session_destroy");
    flushWait(s, "mqClient_session_destroy");
    _mqClient_session_stopWeb(s);
  }
  // Never inline: a destroy from inside a callback must not free the
  // session under the code that called back. Another thread waits until
  // the teardown has run.
  return _mqClient_session_postFunc(s, _mqClient_doSessionDestroy, true, "mqClient_session_destroy", true);
}
