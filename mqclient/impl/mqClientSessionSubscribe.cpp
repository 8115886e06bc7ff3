// Topic subscriptions of a session: the subscribe and unsubscribe calls.
// The answers are handled in mqClientSessionSubscribeResponse.cpp, the
// re-application after a reconnection in mqClientSessionSubscribeReapply.cpp;
// the subscription storage (mqClientSubscription*.cpp) keeps the stored
// subscriptions, the dispatch tables and the response lists.
//
// Lock order: the session mutex (shared record) before the storage mutex.
// A thread delivering a received message holds the storage mutex and is
// recorded as the dispatching thread; calls made from its callbacks do not
// take it again.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mqClientSessionInt.h"

// Request modes passed from the operations to store, send and resolve.
#define _MQCLIENT_SUBMODE_ADD 1u
// Modes are bit sets: 0 is an unsubscribe, 1 a subscribe, and 3 a subscribe that also marks its
// response slot with _MQCLIENT_RESP_FLAG_ALREADY_PRESENT_OK.
#define _MQCLIENT_SUBMODE_ALREADY_PRESENT_OK 2u

namespace {

// Runs before either operation stores or sends anything, so a refusal here needs no undo. The null
// check has to stay ahead of the log call and the prefix tests, which read the topic. On success
// *wildcard_p tells the caller which kind of dispatch entry the topic needs.
int checkSubscribeArgs(_mqClient_session_t *s, const char *topic, uint32_t flags, bool *wildcard_p, const char *fn) {
  if (topic == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null topic pointer in %s", fn);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s called for session '%s', topic '%s', flags 0x%x", fn, s->logName, topic, flags);
  // A waiting request sleeps on a condition at the end of sendSubscribeMsg, so a thread that must
  // not block is turned away here, before a response slot is taken.
  if ((flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) && _mqClient_canBlockInThisThread(s->context_p) == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_INFO,
                       "%s attempting to block for confirmation (MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) when it is "
                       "being called from context or shared memory thread which is not allowed",
                       fn);
    return MQCLIENT_FAIL;
  }
  // A local-dispatch-only call returns before the send, so no answer could ever confirm it.
  if ((flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) && (flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Cannot request subscription confirmation and local dispatch only for topic '%s' in %s for "
                       "session '%s'",
                       topic, fn, s->logName);
    return MQCLIENT_FAIL;
  }
  // The lengths 10 and 7 include the slash: "#share/g/a" is refused here, while a topic that
  // merely starts with "#shared" does not match.
  if ((flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) &&
      (strncmp(topic, "#noexport/", 10) == 0 || strncmp(topic, "#share/", 7) == 0)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Cannot request subscription local dispatch only for topic '%s'in %s for session '%s'", topic,
                       fn, s->logName);
    return MQCLIENT_FAIL;
  }
  return _mqClient_validateTopic(topic, strlen(topic), fn, wildcard_p);
}

// Does the bookkeeping that must precede the send: reserves a response slot if a confirmation is
// wanted, then adds the topic to the stored subscriptions or takes it out. Both happen under one
// hold of the storage mutex. A failure is cleaned up here, so the caller must not go on to
// resolveSendSubscribeMsg, which undoes a failed send.
int storeSubscribeMsg(_mqClient_session_t *s, uint32_t mode, _mqClient_subscription_t *entry, uint32_t *tag_p,
                      const char *fn) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  // WAITFORCONFIRM is tested first, so a call that sets both confirmation flags gets the
  // unblocking function and not the event one.
  _mqClient_subscriptionDoneFunc done = (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM)
                                            ? _mqClient_subscriptionDone_unblock
                                        : (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION)
                                            ? _mqClient_subscriptionDone_event
                                            : nullptr;
  // The result must go to each unlockIfLocked below: it is false when this thread is already
  // dispatching, and the mutex then stays with the delivery that holds it.
  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
  uint32_t responseFlags = ((mode & _MQCLIENT_SUBMODE_ADD) ? _MQCLIENT_RESP_FLAG_ADD : 0u) |
                           ((mode & _MQCLIENT_SUBMODE_ALREADY_PRESENT_OK) ? _MQCLIENT_RESP_FLAG_ALREADY_PRESENT_OK : 0u) |
                           ((entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) ? _MQCLIENT_RESP_FLAG_BLOCKED : 0u);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_storeSubscribeMsg: add=%d, subscription=%s, flags=0x%x responseFlags=0x%x",
               (mode & _MQCLIENT_SUBMODE_ADD) ? 1 : 0, entry->topic, entry->flags, responseFlags);
  *tag_p = 0;
  // Without a confirmation request no slot is taken and the tag stays 0, which the cleanup code
  // reads as "no slot". The entry is handed over only if it is kept; an unsubscribe has keep 0 and
  // passes null.
  if (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) {
    int rc = _mqClient_subscriptionStorage_allocResponseSlot(s, false, responseFlags, entry->keep ? entry : nullptr,
                                                             tag_p, done, nullptr, fn);
    if (rc != MQCLIENT_OK) {
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      return rc;
    }
  }
  if (mode & _MQCLIENT_SUBMODE_ADD) {
    // An entry is stored only on a session that reapplies subscriptions. If storing fails, the
    // slot taken above is given back, because no message will go out to be answered.
    if (entry->keep && _mqClient_subscriptionStorage_addSubscription(&st, entry, fn) != MQCLIENT_OK) {
      if (*tag_p) _mqClient_subscriptionStorage_freeResponseSlot(s, *tag_p, fn);
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      return MQCLIENT_FAIL;
    }
  } else if (_mqClient_subscription_t *stored = _mqClient_subscriptionStorage_findSubscription(&st, entry->topic)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                 fn, (void *)stored, stored->topic, s->logName);
    // Removed before the send, so a reconnection in the meantime finds no stored entry to reapply.
    // When the topic was not stored, entry->stored keeps its value and the unsubscribe message is
    // still sent.
    _mqClient_subscriptionStorage_deleteEntry(&st, stored, fn);
    entry->stored = 1;  // so that a failed send puts it back
  }
  _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
  return MQCLIENT_OK;
}

// Sends one request and, for WAITFORCONFIRM, waits for its answer. Returns IN_PROGRESS when the
// confirmation comes later, NOT_READY when the session cannot take subscriptions yet, the answer's
// own result after a wait, or the error of the step that failed. Callers pass the code to
// resolveSendSubscribeMsg, which decides what to keep and what to undo.
int sendSubscribeMsg(_mqClient_session_t *s, _mqClient_subscription_t *entry, uint32_t mode, uint32_t tag,
                     const char *fn) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _mqClient_subscriptionStorage_t &st = s->subs;
  bool wait = (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) != 0;
  // The session mutex covers the test of the storage state and the wait on connectCond, so a
  // change made under that mutex cannot slip in between them. It is released before the storage
  // mutex is taken further down, which keeps the lock order.
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_sendSubscribeMsg: sub %s, flags 0x%x, subscriptionStorageState %d",
               entry->topic, entry->flags, (int)st.subscriptionStorageState);
  // The state is tested again after each wake, since a wake alone does not prove the storage is
  // ready.
  while (st.subscriptionStorageState == _MQCLIENT_SUBSTORE_NOT_READY) {
    int32_t state = s->state.load();
    bool connecting = state == _MQCLIENT_SESSION_STATE_CONNECTING || state == _MQCLIENT_SESSION_STATE_RECONNECTING;
    // Waiting needs all three: a caller that blocks, the subscribeBlocking property, and a session
    // that is connecting or reconnecting. For example, a call without WAITFORCONFIRM during a
    // reconnection returns NOT_READY at once, and with reapplySubscriptions set that still ends as
    // a success.
    if (!(wait && sh->props.subscribeBlocking && connecting)) {
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      return MQCLIENT_NOT_READY;
    }
    int w = _mqClient_condition_wait(&sh->connectCond, _mqClient_condition_calcAbsExpTime(&sh->connectCond), fn);
    if (w != 0) {
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      // NOT_READY makes resolveSendSubscribeMsg report that the session is not established; FAIL
      // keeps the error as it stands and is logged there as a failed write.
      return w == 3 ? MQCLIENT_NOT_READY : MQCLIENT_FAIL;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  std::vector<char> buf(_MQCLIENT_SUBSCRIBE_MSG_BUF);
  uint32_t size = 0;
  // topicLen counts the terminating zero, which does not go into the message: "a/b" has a topicLen
  // of 4 and is sent as 3 bytes. The tag travels with the request so that its answer can be
  // matched to the slot.
  if (_mqClient_dmf_buildSubscriptionMsg(buf.data(), &size, &s->dmf, entry->topic, (uint32_t)(entry->topicLen - 1),
                                         entry->flags, (mode & _MQCLIENT_SUBMODE_ADD) != 0, tag) != 0)
    return MQCLIENT_FAIL;
  struct iovec v = {buf.data(), size};
  // No mutex taken in this function is held during the send, which may block when
  // subscribeBlocking is set.
  int rc = _mqClient_sendOnSessionOrChildren(
      s, &s->channel, size, &v, 1,
      sh->props.subscribeBlocking
          ? (_MQCLIENT_DOSEND_READY_TO_SEND | _MQCLIENT_DOSEND_WAIT_FOR_CONNECT | _MQCLIENT_DOSEND_BLOCKING)
          : _MQCLIENT_DOSEND_READY_TO_SEND);
  if (rc != MQCLIENT_OK) return rc;
  // The slot stays allocated after IN_PROGRESS, because the answer has yet to arrive and is
  // matched by the tag.
  if (!wait) return (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) ? MQCLIENT_IN_PROGRESS : MQCLIENT_OK;

  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_subscriptionStorage_getResponseReceived() called for session '%s', correlationTag = %d",
               s->logName, (int)tag);
  // Computed once, outside the loop, so that wakes meant for other requests do not lengthen this
  // one's wait.
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&st.cond);
  for (;;) {
    // Looked up by tag on each turn: the storage mutex is given up during the wait, so a pointer
    // from the previous turn may no longer be valid. Looking before the first wait also catches an
    // answer that arrived between the send and the lock.
    _mqClient_subscriptionResponse_t *r = _mqClient_subscriptionStorage_findResponse(&st, tag, true);
    if (r == nullptr) {
      // Freed under us (the session went away): nothing will answer.
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                         "Session '%s' went down while waiting for a subscription response", s->logName);
      return MQCLIENT_FAIL;
    }
    if (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED) {
      // The answer was recorded by another thread, so its error is copied into this thread's last
      // error. Both the error and the result must be read before the slot is freed.
      _mqClient_error_restore(&r->errorInfo);
      int result = r->result;
      _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      return result;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s for session '%s', waiting for response", fn, s->logName);
    int w = _mqClient_condition_wait(&st.cond, expiry, fn);
    if (w != 0) {
      // Nobody is left to collect the record: free it here so that it no
      // longer counts against the outstanding-response limit.
      mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
      // The error of the failed wait was saved above and is restored after the cleanup, so the
      // caller sees the reason for the failure and not a side effect of freeing the slot.
      _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      _mqClient_error_restore(&saved);
      return MQCLIENT_FAIL;
    }
  }
}

// Turns the outcome of the send into the operation's result. Success passes through, NOT_READY may
// still count as success if the stored subscriptions will carry the change over the next
// connection, and anything else reverts what storeSubscribeMsg did.
int resolveSendSubscribeMsg(_mqClient_session_t *s, int rc, uint32_t mode, _mqClient_subscription_t *entry,
                            uint32_t tag, const char *fn) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  bool reapply = s->shared_p->props.reapplySubscriptions;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_resolveSendSubscribeMsg: %s, reapply=%d, flags = 0x%x",
               _mqClient_returnCodeText(rc), reapply ? 1 : 0, entry->flags);
  if (rc == MQCLIENT_OK || rc == MQCLIENT_IN_PROGRESS) return rc;
  if (rc == MQCLIENT_NOT_READY) {
    // A waiting caller needs a real answer, so NOT_READY stays an error for it even when
    // subscriptions are reapplied.
    if (!reapply || (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM)) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_NOTICE,
                         "Attempt to call %s when session '%s' not established", fn, s->logName);
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_DEBUG,
                         "Session not ready for subscription message, subscription store updated for session '%s' in %s",
                         s->logName, fn);
      // The stored subscriptions already hold the change, so nothing is undone: an added topic is
      // reapplied later and a removed one is not. With REQUEST_CONFIRMATION the result is
      // IN_PROGRESS and the slot is kept.
      return (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) ? MQCLIENT_IN_PROGRESS : MQCLIENT_OK;
    }
  } else if (rc != MQCLIENT_WOULD_BLOCK) {
    // WOULD_BLOCK skips this notice but still goes through the undo below.
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Could not write subscription message, error '%s', to transport '%s' for session '%s' in %s",
                 mqClient_getLastErrorInfo()->errorStr, _mqClient_session_topLayerName(s), s->logName, fn);
  }
  // The storage calls below can set errors of their own, so the one that explains the failure is
  // kept aside and put back last.
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
  if (reapply) {
    // For an unsubscribe, stored is 1 only if storeSubscribeMsg really took an entry out, so a
    // topic that was never stored is not added by the undo.
    if (!(mode & _MQCLIENT_SUBMODE_ADD)) {
      if (entry->stored) {
        entry->stored = 0;
        _mqClient_subscriptionStorage_addSubscription(&st, entry, fn);
      }
    } else if (entry->stored) {
      // The stored record is found by topic, since entry is a local variable of the calling
      // operation.
      if (_mqClient_subscription_t *stored = _mqClient_subscriptionStorage_findSubscription(&st, entry->topic))
        _mqClient_subscriptionStorage_deleteEntry(&st, stored, fn);
    }
  }
  if (tag) _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
  _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
  _mqClient_error_restore(&saved);
  return rc;
}

void logDispatchChange(const char *fn, bool add, bool wildcard, const char *topic, mqClient_returnCode_t rc) {
  if (add)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, wildcard ? "%s add wildCard %s to dispatch, rc = %s" : "%s add exact %s to dispatch, rc = %s",
                 fn, topic, _mqClient_returnCodeText(rc));
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 wildcard ? "%s remove wildCard %s from dispatch, rc = %s" : "%s remove exact %s from dispatch, rc = %s",
                 fn, topic, _mqClient_returnCodeText(rc));
}

// A child's subscriptions are its family's: made through its parent,
// which sends them on every child.
_mqClient_session_t *liveSession(const _mqClient_sessionRef &ref, mqClient_opaqueSession session, const char *fn) {
  _mqClient_session_t *s = ref.get();
  // A session being destroyed is treated like a bad handle, so no new request starts on it.
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s", session,
                       fn);
    return nullptr;
  }
  // The result may be the parent rather than the session the handle names; callers use it for the
  // properties, storage and sending alike.
  return _mqClient_session_storageSession(s);
}

int sharedNotSupported(_mqClient_session_t *s, const char *topic, const char *fn) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED, MQCLIENT_LOG_WARNING,
                     "Router does not support #share and #noexport subscriptions on topic '%s' in %s for session '%s'",
                     topic, fn, s->logName);
  return MQCLIENT_FAIL;
}

}  // namespace

// Updates the local dispatch tables first, because they tell whether the router needs a request at
// all, then stores and sends it. If a later step fails, the dispatch entry is taken out again.
// Returns OK, IN_PROGRESS when a confirmation is still to come, or an error code.
int _mqClient_session_topicSubscribeImpl(mqClient_opaqueSession session, const char *topic, uint32_t flags,
                                         void *callback_p, void *user_p, const char *fn) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = liveSession(ref, session, fn);
  if (s == nullptr) return MQCLIENT_FAIL;
  bool wildcard = false;
  if (checkSubscribeArgs(s, topic, flags, &wildcard, fn) != MQCLIENT_OK) return MQCLIENT_FAIL;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  _mqClient_subscriptionStorage_t &st = s->subs;
  _mqClient_subscription_t entry;
  if (_mqClient_subscriptionStorage_createEntry(&st, topic, strlen(topic) + 1, flags, &entry, nullptr, fn) !=
      MQCLIENT_OK)
    return MQCLIENT_FAIL;
  entry.keep = p.reapplySubscriptions ? 1 : 0;
  bool requestNeeded = true;
  bool alreadyPresent = false;
  if (!p.topicDispatch) {
    if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                         "Cannot specify MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY for topic '%s' in %s for session "
                         "'%s' as topic dispatching is not enabled on session",
                         topic, fn, s->logName);
      return MQCLIENT_FAIL;
    }
  } else {
    // Dispatch tables are read by the thread delivering a message, which holds this mutex, so
    // changes need it too.
    bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
    mqClient_returnCode_t rc;
    int32_t code = 0;
    if (entry.shared || entry.noExport) {
      if (!_mqClient_session_sharedSubscriptionsCapable(s)) {
        _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED, MQCLIENT_LOG_WARNING,
                           "_mqClient_subscriptionStorage_subscribeSharedNoExport: Deduro Message Router does not "
                           "support %s subscription - '%s'",
                           entry.shared ? "shared" : "noexport", topic);
        return MQCLIENT_FAIL;
      }
      bool dispWildcard = false;
      // The earlier wildcard result is for the whole topic with its prefix. This call looks at the
      // dispatch part alone and is made for dispWildcard, not for its return code.
      _mqClient_validateTopic(entry.dispatchTopic_p, strlen(entry.dispatchTopic_p), fn, &dispWildcard);
      rc = _mqClient_subscriptionStorage_subscribeSharedNoExport(&st, &entry, dispWildcard, callback_p, user_p,
                                                                 &requestNeeded, &code);
    } else if (wildcard) {
      rc = _mqClient_subscriptionStorage_addWildcardTopicDispatch(&st.sessionTable, entry.dispatchTopic_p,
                                                                  strlen(entry.dispatchTopic_p), callback_p, user_p,
                                                                  &requestNeeded, &code);
    } else {
      rc = _mqClient_subscriptionStorage_addExactTopicDispatch(&st.sessionTable, entry.dispatchTopic_p, callback_p,
                                                               user_p, &requestNeeded, &code);
    }
    // Remembered for undoDispatch: an entry that existed before this call must survive its
    // failure.
    alreadyPresent = code == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
    logDispatchChange(fn, true, wildcard, topic, rc);
    _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
    if (rc != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) return MQCLIENT_OK;
  }
  // Removes what this call added to the dispatch tables, and nothing if dispatching is off or the
  // entry was there before. The removal's own request flag and code are ignored, and the last
  // error is preserved for the caller.
  auto undoDispatch = [&] {
    if (!p.topicDispatch || alreadyPresent) return;
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
    bool req = false;
    int32_t code = 0;
    mqClient_returnCode_t rc =
        _mqClient_subscriptionStorage_removeTopicDispatch(&st, &entry, callback_p, user_p, &req, &code, wildcard);
    logDispatchChange(fn, false, wildcard, topic, rc);
    _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
    _mqClient_error_restore(&saved);
  };
  // With topic dispatch the same test passed before the tables were changed; without it, this is
  // the first one.
  if ((entry.shared || entry.noExport) && !_mqClient_session_sharedSubscriptionsCapable(s)) {
    sharedNotSupported(s, topic, fn);
    undoDispatch();
    return MQCLIENT_FAIL;
  }
  uint32_t mode;
  // If the tables need no request and no confirmation is wanted, the call ends with OK and no
  // message. With a confirmation a request is sent anyway to get an answer: a newly added callback
  // uses mode 3, so an already present topic is marked acceptable, while a repeated one uses mode
  // 1.
  if (requestNeeded)
    mode = _MQCLIENT_SUBMODE_ADD;
  else if (entry.flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION)
    mode = alreadyPresent ? _MQCLIENT_SUBMODE_ADD : (_MQCLIENT_SUBMODE_ADD | _MQCLIENT_SUBMODE_ALREADY_PRESENT_OK);
  else
    return MQCLIENT_OK;
  uint32_t tag = 0;
  // The slot must exist before the message leaves, or a fast answer would find nothing to match
  // its tag.
  int rc = storeSubscribeMsg(s, mode, &entry, &tag, fn);
  if (rc == MQCLIENT_OK) {
    rc = sendSubscribeMsg(s, &entry, mode, tag, fn);
    rc = resolveSendSubscribeMsg(s, rc, mode, &entry, tag, fn);
  }
  // IN_PROGRESS counts as success here, so the callback stays in place while the answer is
  // awaited.
  if (rc != MQCLIENT_OK && rc != MQCLIENT_IN_PROGRESS) undoDispatch();
  return rc;
}

// Removes the local dispatch entry first and asks the router only if the tables say so. When no
// request is needed, the outcome the caller expects is produced locally, as a return code or a
// session event.
int _mqClient_session_topicUnsubscribeImpl(mqClient_opaqueSession session, const char *topic, uint32_t flags,
                                           void *callback_p, void *user_p, const char *fn) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = liveSession(ref, session, fn);
  if (s == nullptr) return MQCLIENT_FAIL;
  bool wildcard = false;
  if (checkSubscribeArgs(s, topic, flags, &wildcard, fn) != MQCLIENT_OK) return MQCLIENT_FAIL;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  _mqClient_subscriptionStorage_t &st = s->subs;
  char copy[_MQCLIENT_MAX_TOPIC_LEN + 2];
  // The precision limits the copy to _MQCLIENT_MAX_TOPIC_LEN characters, which fit in the buffer
  // together with the terminator.
  snprintf(copy, sizeof copy, "%.*s", _MQCLIENT_MAX_TOPIC_LEN, topic);
  _mqClient_subscription_t entry;
  if (_mqClient_subscriptionStorage_createEntry(&st, copy, strlen(copy) + 1, flags, &entry, nullptr, fn) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  // This entry is not for keeping. Its stored flag starts at 0 and becomes 1 only if
  // storeSubscribeMsg finds and removes a stored subscription.
  entry.keep = 0;
  entry.stored = 0;
  if (!p.topicDispatch) {
    if ((entry.shared || entry.noExport) && !_mqClient_session_sharedSubscriptionsCapable(s)) return sharedNotSupported(s, topic, fn);
    if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                         "Cannot specify MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY for topic '%s' in %s for session "
                         "'%s' as topic dispatching is not enabled on session",
                         topic, fn, s->logName);
      return MQCLIENT_FAIL;
    }
  } else {
    bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
    bool requestNeeded = true;
    int32_t code = 0;
    mqClient_returnCode_t rc =
        _mqClient_subscriptionStorage_removeTopicDispatch(&st, &entry, callback_p, user_p, &requestNeeded, &code, wildcard);
    logDispatchChange(fn, false, wildcard, topic, rc);
    _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
    // The bit test binds tighter than ||, so this returns for local-only calls whatever rc is, and
    // for others when the removal failed.
    if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY || rc != MQCLIENT_OK) return rc;
    if (!requestNeeded) {
      bool wait = (flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) != 0;
      bool confirm = (flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) != 0;
      // With this property a missing subscription is not told apart from one that other
      // subscribers still use: both end as success, reported by an event if a confirmation without
      // waiting was asked for.
      if (p.ignoreDupSubscriptionError) {
        if (confirm && !wait) {
          _mqClient_error_setSubCode(MQCLIENT_SUBCODE_OK, "");
          _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK, 200, topic, nullptr, false);
          return MQCLIENT_IN_PROGRESS;
        }
        return rc;
      }
      if (code == MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND) {
        _mqClient_error_setSubCode(MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND, "Subscription Not Found");
        // A waiting caller gets the failure directly from the return code; otherwise it is
        // reported by the event below, and IN_PROGRESS tells the caller to expect it.
        if (wait) return MQCLIENT_FAIL;
        _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR, 400, "Subscription Not Found", nullptr,
                                   true);
        return MQCLIENT_IN_PROGRESS;
      }
      // Other local subscribers keep the topic: the router keeps it too.
      if (wait) return MQCLIENT_OK;
      _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK, 200, topic, nullptr, true);
      return MQCLIENT_IN_PROGRESS;
    }
  }
  uint32_t tag = 0;
  // Mode 0 lacks the add bit, so the same three helpers remove the topic, send an unsubscribe and,
  // on failure, put a removed stored entry back.
  int rc = storeSubscribeMsg(s, 0, &entry, &tag, fn);
  if (rc != MQCLIENT_OK) return rc;
  rc = sendSubscribeMsg(s, &entry, 0, tag, fn);
  return resolveSendSubscribeMsg(s, rc, 0, &entry, tag, fn);
}

// Mind the argument order: flags come before the topic here and after it in the shared
// implementation. The callback travels as an untyped pointer, and the text passed last is the call
// name that appears in logs and errors.
int _mqClient_session_topicSubscribeWithCallback(mqClient_opaqueSession session, uint32_t flags, const char *topic,
                                                 _mqClient_topicRxCallbackFunc callback, void *user_p) {
  return _mqClient_session_topicSubscribeImpl(session, topic, flags, reinterpret_cast<void *>(callback), user_p,
                                              "mqClient_session_topicSubscribeWithDispatch");
}

// The callback and user pointer are handed to the dispatch removal together with the topic, so
// they should be the ones given when subscribing.
int _mqClient_session_topicUnsubscribeWithCallback(mqClient_opaqueSession session, uint32_t flags, const char *topic,
                                                   _mqClient_topicRxCallbackFunc callback, void *user_p) {
  return _mqClient_session_topicUnsubscribeImpl(session, topic, flags, reinterpret_cast<void *>(callback), user_p,
                                                "mqClient_session_topicUnsubscribeWithDispatch");
}

// Subscribes without a callback of its own. On a session with topic dispatch the null callback
// still goes through the dispatch tables, so the request may be left out there as well.
extern "C" mqClient_returnCode_t mqClient_session_topicSubscribeExt(mqClient_opaqueSession session, uint32_t flags,
                                                                    const char *topic) {
  return (mqClient_returnCode_t)_mqClient_session_topicSubscribeImpl(session, topic, flags, nullptr, nullptr,
                                                                     "mqClient_session_topicSubscribeExt");
}

extern "C" mqClient_returnCode_t mqClient_session_topicUnsubscribeExt(mqClient_opaqueSession session, uint32_t flags,
                                                                      const char *topic) {
  return (mqClient_returnCode_t)_mqClient_session_topicUnsubscribeImpl(session, topic, flags, nullptr, nullptr,
                                                                       "mqClient_session_topicUnsubscribeExt");
}
