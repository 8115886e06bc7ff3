// Answers to subscription requests: the response records that carry the
// router's confirmations (correlation tags, the response window with its
// waits, the time-out timer), their completion, and the handling of a
// subscription response read from the wire.
//
// Lock order: the session mutex (shared record) before the storage mutex.
#include <cstring>
#include <string>
#include <vector>

#include "mqClientSessionInt.h"

namespace {

// Text handed on when a locally completed request has no subscription record to name. Both
// _mqClient_subscriptionStorage_okOrErrorResponse and expireList fall back to it, so a completion
// callback or event gets readable text in that case too.
const char *kNoResponseText = "No Router Response or Subscription Error Information Missing in Router Response";
// The response records, their timer and their condition are the storage
// session's (a child's parent).
void stopResponseTimer(_mqClient_session_t *s) {
  // Redirecting first lets callers pass either a child or its parent: the id tested and cleared
  // below is the one startResponseTimer stored, which is the storage session's.
  s = _mqClient_session_storageSession(s);
  // An id of -1 means no timer is running, so stopping twice does no harm. The same value is what
  // allocResponseSlot tests before it starts one.
  if (s->subs.responseTimerId == -1) return;
  mqClient_context_timerId_t id = (mqClient_context_timerId_t)s->subs.responseTimerId;
  mqClient_context_stopTimer(s->owner.contextHandle, &id);
  s->subs.responseTimerId = -1;
}

// The storage stops the timer when it is freed with its session; a child's
// own storage is unused (the family's timer is its parent's).
struct ResponseTimerHookInstaller {
  ResponseTimerHookInstaller() {
    _mqClient_subscriptionSessionOps_g.stopResponseTimer = [](void *session_p) {
      auto *s = static_cast<_mqClient_session_t *>(session_p);
      // stopResponseTimer redirects a child to its parent. Without this comparison, freeing a
      // child would stop the timer its parent and siblings still depend on.
      if (s != nullptr && _mqClient_session_storageSession(s) == s) stopResponseTimer(s);
    };
  }
} responseTimerHookInstaller_g;

// Declared ahead because startResponseTimer hands it to the context, while the callback itself
// starts the timer again for the records that are left.
void responseTimeoutCallback(mqClient_opaqueContext, void *user_p);

// Starts the single timer of the storage session. It is one-shot, so responseTimeoutCallback has
// to start it again while unexpired records remain. On failure responseTimerId is left as it was,
// and a later allocation that finds -1 tries again.
bool startResponseTimer(_mqClient_session_t *s, uint32_t ms) {
  s = _mqClient_session_storageSession(s);
  mqClient_context_timerId_t id = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // A delay of 0 is raised to 1 ms. The session's handle is passed instead of its pointer, so that
  // the callback can look the session up and give up when it no longer exists.
  if (mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ms ? ms : 1,
                                  responseTimeoutCallback, s->handle, &id) != MQCLIENT_OK)
    return false;
  s->subs.responseTimerId = (int32_t)id;
  return true;
}

// The kind of event depends on the last error info, not on responseCode, which is only passed
// along. The error of the answer being reported must therefore still be the last one stored when
// this is called.
void raiseSubscriptionEvent(_mqClient_session_t *s, uint32_t responseCode, const char *text, void *user_p,
                            bool queued) {
  mqClient_sessionEvent_t ev = mqClient_getLastErrorInfo()->subCode != MQCLIENT_SUBCODE_OK
                                   ? MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR
                                   : MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK;
  _mqClient_sendSessionEvent(s, ev, responseCode, text, user_p, queued);
}

}  // namespace

// Completion callback that only wakes waiters and ignores the outcome passed to it. It is called
// by responseReceived after the storage mutex was released, which is why it can use the variant of
// the release that takes the lock.
void _mqClient_subscriptionDone_unblock(void *opaqueSession, mqClient_errorInfo_t *, const char *, void *) {
  _mqClient_session_t *s = _mqClient_sessionLookup(opaqueSession);
  if (s == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Bad session pointer '%p' in _mqClient_subscriptionDone_unblock", opaqueSession);
    return;
  }
  // The handle given to completion callbacks is the storage session's, so this is the condition
  // that allocResponseSlot waits on, also when the answer came in on a child's connection.
  _mqClient_condition_releaseWithLock(&s->subs.cond, "_mqClient_subscriptionDone_unblock");
}

// Completion callback that turns the outcome into a session event. Unlike raiseSubscriptionEvent
// it reads the sub-code from info_p, the copy taken from the response record, so it does not
// depend on what the last error is by then.
void _mqClient_subscriptionDone_event(void *opaqueSession, mqClient_errorInfo_t *info_p, const char *text,
                                      void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(opaqueSession);
  if (s == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Bad session pointer '%p' in _mqClient_subscriptionDone_unblock", opaqueSession);
    return;
  }
  _mqClient_sendSessionEvent(s,
                             info_p->subCode != MQCLIENT_SUBCODE_OK ? MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR
                                                                    : MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK,
                             (uint32_t)info_p->responseCode, text, user_p, false);
}

// Storage mutex held (released while waiting for room).
int _mqClient_subscriptionStorage_allocResponseSlot(_mqClient_session_t *s, bool reapplyMode, uint32_t responseFlags,
                                                    _mqClient_subscription_t *sub_p, uint32_t *tag_p,
                                                    _mqClient_subscriptionDoneFunc done, void *user_p,
                                                    const char *fn) {
  // A child takes its room in the parent's window: count, limit check, condition, timer and the
  // new record all belong to the storage session, whose mutex the caller holds.
  s = _mqClient_session_storageSession(s);
  _mqClient_subscriptionStorage_t &st = s->subs;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  *tag_p = 0;
  // Ordinary requests respect smpResponseLimit. With a limit of 10 and 10 answers outstanding,
  // they wait or get Would block, whereas a re-apply request goes on past the limit. The re-apply
  // path must not wait here, since the answers that make room are still to be read.
  if (!reapplyMode) {
    uint32_t limit = (uint32_t)p.smpResponseLimit;
    uint64_t expiry = 0;
    bool expirySet = false;
    // The condition is tested again after each wake-up: the mutex was free during the wait, so
    // another caller may have taken the room first.
    while (st.awaitingCount >= limit) {
      if (!p.subscribeBlocking) {
        // Remembers that a subscriber was turned away. _mqClient_handleSubscriptionResponse takes
        // this flag back with the next answer and raises the can-send event, which tells the
        // application to try again.
        s->subWouldBlock = true;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "%s, cannot have another outstanding response (%u outstanding) and cannot block during "
                     "(un)subscribe for session '%s'",
                     fn, st.awaitingCount, s->logName);
        return MQCLIENT_WOULD_BLOCK;
      }
      // The deadline is worked out once, before the first wait. Computed in each round, it would
      // move on with every wake-up and a caller could wait far longer than configured.
      if (!expirySet) {
        expiry = _mqClient_condition_calcAbsExpTime(&st.cond);
        expirySet = true;
      }
      // A wait that ends without a wake-up fails the request before any record exists. The tag is
      // still 0, so the caller has nothing to free.
      if (_mqClient_condition_wait(&st.cond, expiry, fn) != 0) return MQCLIENT_FAIL;
    }
  } else if (st.awaitingCount == 0xFFFFFFFFu) {
    // At this value one more record would wrap a 32-bit count to 0 and the window would look
    // empty.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "%s, cannot have another outstanding response (%u outstanding) and not allowed to block for "
                 "session '%s'",
                 fn, st.awaitingCount, s->logName);
    return MQCLIENT_WOULD_BLOCK;
  }
  // The sum may wrap past the largest tick value. That is harmless because expireList compares by
  // signed difference: tick 0xFFFFFFF0 plus 32 gives 0x10, and 0x10 minus 0xFFFFFFF0 is again 32.
  uint32_t expiryTick = s->context_p->timers.tickTime + st.timeoutTicks;
  if (_mqClient_subscriptionStorage_newResponse(&st, responseFlags, sub_p, done, user_p, expiryTick, tag_p, fn) !=
      MQCLIENT_OK)
    return MQCLIENT_FAIL;
  bool started = false;
  // One timer serves all records, so it is started only when none runs; when it fires, the
  // callback sets it anew for what is left. A failed start does not fail the request: the record
  // stays, and the next allocation tries again.
  if (st.responseTimerId == -1) {
    started = startResponseTimer(s, (uint32_t)p.subConfirmTimeoutMs);
    if (!started)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s, could not start response timer for session '%s'", fn, s->logName);
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s, allocated response slot for correlation tag %u, flags 0x%x, %s now waiting for %u responses for "
               "session '%s'",
               fn, *tag_p, responseFlags, started ? "response timer started," : "", st.awaitingCount, s->logName);
  return MQCLIENT_OK;
}

// Storage mutex held.
void _mqClient_subscriptionStorage_freeResponseSlot(_mqClient_session_t *s, uint32_t tag, const char *fn) {
  // Takes back a slot whose request could not be built or sent, as applyP2PTopic does. The record
  // just disappears: no completion callback runs and no event is raised. An unknown tag changes no
  // record.
  s = _mqClient_session_storageSession(s);
  _mqClient_subscriptionStorage_t &st = s->subs;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_subscriptionStorage_freeResponseSlot() called for session '%s', correlationTag = %d",
               s->logName, (int)tag);
  _mqClient_subscriptionResponse_t *r = _mqClient_subscriptionStorage_findResponse(&st, tag, true);
  if (r != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "_mqClient_subscriptionStorage_freeResponseSlot() for session '%s', found correlationTag = %d",
                 s->logName, (int)tag);
    uint32_t flags = r->responseFlags;
    _mqClient_subscriptionStorage_unlinkResponse(&st, r, fn);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "%s, freed response slot for correlation tag %u, flags 0x%x, now waiting for %u responses for session "
                 "'%s'",
                 fn, tag, flags, st.awaitingCount, s->logName);
    free(r);
    // Records can sit in either list, so both must be empty before the timer may stop. Checking
    // one alone would leave the other list's records without a time-out.
    if (st.responseListHead_p == nullptr && st.awaitingResponseBeforeP2PSent_p == nullptr) stopResponseTimer(s);
  }
  // Wakes callers waiting in allocResponseSlot, which may now find room in the window.
  _mqClient_condition_releaseBlockedWaiters(&st.cond, fn);
}

// Declared ahead because the two functions call each other: okOrErrorResponse completes a record
// through this one, and this one uses okOrErrorResponse for untagged answers and, through
// failResponses, for a confirmed inbox.
int _mqClient_subscriptionStorage_responseReceived(_mqClient_session_t *s, uint32_t tag, const char *topic,
                                                   int32_t subCode, bool *isP2P_p, const char *text, const char *fn);

// Completes a request locally as though the router had answered it with subCode. The error is set
// first because responseReceived copies the last error into the record. The storage mutex must not
// be held, as responseReceived takes it.
int _mqClient_subscriptionStorage_okOrErrorResponse(_mqClient_session_t *s, int32_t subCode, uint32_t tag,
                                                    const char *topic, uint32_t responseFlags) {
  bool un = (responseFlags & _MQCLIENT_RESP_FLAG_ADD) == 0;
  if (subCode != MQCLIENT_SUBCODE_OK) {
    if (topic != nullptr)
      MQCLIENT_SET_ERROR((mqClient_subCode_t)subCode, MQCLIENT_LOG_INFO,
                         "%ssubscribe response (%s) with correlation tag %u, flags 0x%x failed due to '%s' for session "
                         "'%s', %s",
                         un ? "un" : "", topic, tag, responseFlags, _mqClient_subCodeName(subCode), s->logName,
                         _mqClient_getSessionDescription(s));
    else
      MQCLIENT_SET_ERROR((mqClient_subCode_t)subCode, MQCLIENT_LOG_INFO,
                         "%ssubscribe response with correlation tag %u, flags 0x%x failed due to '%s' for session '%s', "
                         "%s",
                         un ? "un" : "", tag, responseFlags, _mqClient_subCodeName(subCode), s->logName,
                         _mqClient_getSessionDescription(s));
  }
  char buf[_MQCLIENT_TOPIC_BUF_SIZE];
  const char *handOn = kNoResponseText;
  if (topic != nullptr) {
    snprintf(buf, sizeof buf, "%s", topic);
    handOn = buf;
  }
  bool p2p = false;
  // The topic goes along only as text. The tag finds the record, so the topic argument stays null,
  // and the P2P result is not needed here.
  return _mqClient_subscriptionStorage_responseReceived(s, tag, nullptr, subCode, &p2p, handOn,
                                                        "_mqClient_subscriptionStorage_okOrErrorResponse");
}

// Completes every unanswered record of one list (the response list, or
// the one awaiting the P2P confirmation) with subCode; records marked to
// fail locally use the sub-code kept in them.
void _mqClient_subscriptionStorage_failResponses(_mqClient_session_t *s, int32_t subCode, bool awaitingList) {
  // Takes the storage mutex itself, so callers must have released it. It is released again around
  // each completion, since that locks the mutex and may run an application callback.
  _mqClient_subscriptionStorage_t &st = _mqClient_session_storageSession(s)->subs;
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  for (;;) {
    // Each round starts again from the head, because the list may have changed while the mutex was
    // free. Answered records are skipped: they belong to blocked callers that have yet to collect
    // them.
    _mqClient_subscriptionResponse_t *r = awaitingList ? st.awaitingResponseBeforeP2PSent_p : st.responseListHead_p;
    while (r != nullptr && (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) r = r->next_p;
    if (r == nullptr) break;
    // Tag, flags and topic are copied while the mutex is held. Once it is released, the record or
    // its subscription may be freed, so r is not used after that.
    uint32_t tag = r->correlationTag, flags = r->responseFlags;
    // This is how a #share or #noexport request fails when the router lacks support. The re-apply
    // marks its records with their own sub-code, and when the confirmed inbox later completes the
    // whole list with OK, these still report that shared subscriptions are not supported.
    int32_t code = (flags & _MQCLIENT_RESP_FLAG_LOCAL_SUBCODE) ? r->errorInfo.subCode : subCode;
    char topic[_MQCLIENT_TOPIC_BUF_SIZE];
    bool hasTopic = r->subscription_p != nullptr;
    if (hasTopic) snprintf(topic, sizeof topic, "%s", r->subscription_p->topic);
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    _mqClient_subscriptionStorage_okOrErrorResponse(s, code, tag, hasTopic ? topic : nullptr, flags);
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
    // A record the completion could not retire (it vanished meanwhile or
    // was already processed) must not be taken again.
    _mqClient_subscriptionResponse_t *again = _mqClient_subscriptionStorage_findResponse(&st, tag, true);
    // This also guarantees that the loop ends: after each round the record taken is gone or marked
    // answered.
    if (again != nullptr && !(again->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) {
      _mqClient_subscriptionStorage_unlinkResponse(&st, again, "_mqClient_subscriptionStorage_failResponses");
      free(again);
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
}

int _mqClient_subscriptionStorage_responseReceived(_mqClient_session_t *s, uint32_t tag, const char *topic,
                                                   int32_t subCode, bool *isP2P_p, const char *text,
                                                   const char *fn) {
  // A child's answers settle its family's records and subscriptions (the
  // parent's storage, under its mutex); its connection's own state and
  // P2P re-apply tag are the child's.
  _mqClient_session_t *rs = _mqClient_session_storageSession(s);
  _mqClient_subscriptionStorage_t &st = rs->subs;
  _mqClient_subscriptionStorage_t &own = s->subs;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, response received for session '%s', parent '%s' ", fn, s->logName,
               rs->logName);
  *isP2P_p = false;
  // Two sub-codes are errors for the caller but not failures here, since in both cases the
  // subscription exists at the router. failure decides whether the stored entry is dropped and how
  // a name change ends; subCode decides what is reported.
  bool failure = subCode != MQCLIENT_SUBCODE_OK && subCode != MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT &&
                 subCode != MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT;
  // Kept subscriptions are re-applied without a response slot and so with tag 0. Their answers,
  // like others that carry no tag, can be matched by topic only.
  if (tag == 0) {
    if (topic == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "%s, received (un)subscribe response with no correlation tag and no subscription for session "
                         "'%s'",
                         fn, s->logName);
      // Returns OK although an error was stored: a failure result would make
      // _mqClient_handleSubscriptionResponse end the connection.
      return MQCLIENT_OK;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s, received (un)subscribe response with no correlation tag for topic '%s' for session '%s'",
                 fn, topic, s->logName);
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
    _mqClient_subscription_t *sub = _mqClient_subscriptionStorage_findSubscription(&st, topic);
    if (sub != nullptr && own.subscriptionStorageState != _MQCLIENT_SUBSTORE_P2P_CONFIRMED && sub->responseCount > 0) {
      // Re-applied while requests for it wait: they take this answer.
      std::vector<std::pair<uint32_t, uint32_t>> pending;
      // Tags and flags are collected first because each completion takes a record off this list
      // and may free it. The topic is copied as well: if the answer is a refusal, completing the
      // last record deletes the subscription.
      for (auto *r = sub->responseList_p; r != nullptr; r = r->nextOfSubscription_p)
        pending.emplace_back(r->correlationTag, r->responseFlags);
      std::string t(sub->topic);
      _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
      // Each waiting request is completed by its own tag, with the mutex released because the
      // completion takes it. A request that was settled in between is merely logged as not
      // expected.
      for (auto &e : pending) _mqClient_subscriptionStorage_okOrErrorResponse(s, subCode, e.first, t.c_str(), e.second);
      return MQCLIENT_OK;
    }
    if (sub != nullptr && failure) {
      // A refused topic is forgotten, also when the refusal comes during a
      // re-application: kept, every reconnection would send it again, and
      // ending the connection for it would only repeat the refusal.
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                   fn, (void *)sub, sub->topic, s->logName);
      _mqClient_subscriptionStorage_deleteEntry(&st, sub, fn);
    }
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    // No record exists here, so there is no completion callback to tell, and an error is reported
    // as a session event. Success stays silent.
    if (subCode != MQCLIENT_SUBCODE_OK)
      raiseSubscriptionEvent(s, (uint32_t)mqClient_getLastErrorInfo()->responseCode, text, nullptr, false);
    return MQCLIENT_OK;
  }

  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  if (own.p2pReapplyTag != 0 && tag == own.p2pReapplyTag && subCode != MQCLIENT_SUBCODE_OK) {
    // A refused or timed-out inbox confirms nothing; the connection ends.
    *isP2P_p = true;
    // The state is left unconfirmed. The code below still finds the inbox record, completes it and
    // returns a failure, on which the caller, the wire handler or the time-out, ends the
    // connection.
    own.p2pReapplyTag = 0;
  } else if (own.p2pReapplyTag != 0 && tag == own.p2pReapplyTag) {
    // The router answers in order: the inbox subscription, sent last,
    // confirms everything the re-apply sent before it.
    *isP2P_p = true;
    // Cleared before the mutex is released: failResponses comes back into this function for other
    // tags, and the inbox must not be confirmed a second time.
    own.p2pReapplyTag = 0;
    // Both states are set because they may belong to different sessions. A child's own state
    // allows it to change its inbox later, and the parent's covers the shared storage. For a
    // session without a parent both are the same object.
    own.subscriptionStorageState = _MQCLIENT_SUBSTORE_P2P_CONFIRMED;
    st.subscriptionStorageState = _MQCLIENT_SUBSTORE_P2P_CONFIRMED;
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    // Completing the waiting requests can store errors of its own, for example for marked #share
    // requests. Restoring keeps the last error in step with the inbox answer still being
    // processed.
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    // With requests 5 and 6 waiting and the inbox sent as 7, the answer to 7 completes 5 and 6
    // with OK here, and then 7 itself further down.
    _mqClient_subscriptionStorage_failResponses(s, MQCLIENT_SUBCODE_OK, true);
    _mqClient_error_restore(&saved);
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
  }
  _mqClient_subscriptionResponse_t *r = _mqClient_subscriptionStorage_findResponse(&st, tag, false);
  // Both bits are required. Unsubscribing the old inbox carries the P2P flag without the add flag,
  // and its answer must not end a name change that still waits for the new inbox.
  const uint32_t inboxAdd = _MQCLIENT_RESP_FLAG_P2P | _MQCLIENT_RESP_FLAG_ADD;
  if (r != nullptr && !(r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED) && (r->responseFlags & inboxAdd) == inboxAdd) {
    // The inbox under a new client name is confirmed (or refused): a
    // pending name change ends with it. Its waiter may act at once, so the
    // record is looked up again afterwards.
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    _mqClient_clientNameChange_complete(s, !failure);
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
    r = _mqClient_subscriptionStorage_findResponse(&st, tag, false);
  }
  // A late or repeated answer, such as one that arrives after its request timed out, ends here. It
  // is not an error for the connection, so the result is OK.
  if (r == nullptr || (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "%s, received (un)subscribe response with correlation tag %u and this response is not expected for "
                 "session '%s'",
                 fn, tag, s->logName);
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    return MQCLIENT_OK;
  }
  // Copied now because the record may be freed below, while the flags are still needed for the
  // event and the return value.
  uint32_t flags = r->responseFlags;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s, %ssubscribe response for correlation tag %u, flags 0x%x, response received, subcode '%s' for "
               "session '%s'",
               fn, (flags & _MQCLIENT_RESP_FLAG_ADD) ? "" : "un", tag, flags, _mqClient_subCodeName(subCode),
               s->logName);
  if (subCode != MQCLIENT_SUBCODE_OK) {
    // A request that accepts an existing subscription is turned into a success. The last error is
    // replaced and subCode reset too, so the blocked caller's result, the callback and the return
    // value all agree.
    if (subCode == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT && (flags & _MQCLIENT_RESP_FLAG_ALREADY_PRESENT_OK)) {
      memset(&r->errorInfo, 0, sizeof r->errorInfo);
      r->errorInfo.responseCode = 200;
      _mqClient_error_restore(&r->errorInfo);
      subCode = MQCLIENT_SUBCODE_OK;
      failure = false;
    } else {
      // The caller stored the details of the refusal or time-out as the last error before calling.
      // The sub-code is set separately so that the record matches the argument in any case.
      r->errorInfo = *mqClient_getLastErrorInfo();
      r->errorInfo.subCode = (mqClient_subCode_t)subCode;
    }
  } else {
    memset(&r->errorInfo, 0, sizeof r->errorInfo);
    r->errorInfo.responseCode = 200;
  }
  _mqClient_subscription_t *sub = r->subscription_p;
  _mqClient_subscriptionStorage_detachResponse(r, fn);
  // The count is tested after this record was detached. With two requests waiting for one topic,
  // the first refusal leaves a count of 1 and keeps the entry; the second brings it to 0 and
  // deletes it.
  if (failure && sub != nullptr && sub->stored && sub->responseCount == 0) {
    // A refused topic is not re-applied after the next reconnection.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                 fn, (void *)sub, sub->topic, s->logName);
    _mqClient_subscriptionStorage_deleteEntry(&st, sub, fn);
  }
  // Callback, user pointer and error info are copied out while the record still exists, since the
  // callback runs only after the record is settled and the mutex released.
  _mqClient_subscriptionDoneFunc done = r->doneCallback;
  void *user = r->doneUser_p;
  mqClient_errorInfo_t info = r->errorInfo;
  // The record is settled before anyone hears of the outcome, so that a
  // caller reacting to the event finds its room in the response window.
  if (flags & _MQCLIENT_RESP_FLAG_BLOCKED) {
    // The blocked caller frees the record when it wakes.
    r->responseFlags |= _MQCLIENT_RESP_FLAG_ANSWERED;
    // Result and answered flag are set together under the storage mutex, so a caller that wakes
    // and sees the flag also sees the result. The record stays linked until then, and the list
    // walks skip it.
    r->result = subCode != MQCLIENT_SUBCODE_OK ? MQCLIENT_FAIL : MQCLIENT_OK;
  } else {
    _mqClient_subscriptionStorage_unlinkResponse(&st, r, fn);
    free(r);
    if (st.responseListHead_p == nullptr && st.awaitingResponseBeforeP2PSent_p == nullptr) stopResponseTimer(s);
  }
  // Needed in both cases: a blocked caller waits for its answer, and others wait in
  // allocResponseSlot for room in the window.
  _mqClient_condition_releaseBlockedWaiters(&st.cond, fn);
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  // The outcome is reported once: to the callback if there is one, otherwise as an event, and then
  // only for errors. An inbox error raises no event and shows in the return value instead. With
  // the mutex released, a callback may subscribe again.
  if (done != nullptr)
    done(rs->handle, &info, text, user);
  else if (subCode != MQCLIENT_SUBCODE_OK && !(flags & _MQCLIENT_RESP_FLAG_P2P))
    raiseSubscriptionEvent(s, (uint32_t)info.responseCode, text, user, false);
  // Only an inbox error returns a failure, because callers take that as a reason to end the
  // connection. A refused ordinary topic leaves the connection up.
  return subCode != MQCLIENT_SUBCODE_OK && (flags & _MQCLIENT_RESP_FLAG_P2P) ? MQCLIENT_FAIL : MQCLIENT_OK;
}

namespace {

// The family member whose connection's inbox subscription went under tag:
// the storage session s or one of its children (s when none). Storage
// mutex held.
_mqClient_session_t *inboxHolder(_mqClient_session_t *s, uint32_t tag) {
  // A storage session without children can only be the holder itself, so the shared mutex is not
  // needed for it.
  if (s->subs.p2pReapplyTag == tag || s->firstChild_p == nullptr) return s;
  // The storage session is also the answer when no tag matches. That happens for an inbox sent by
  // applyP2PTopic, which does not record its tag in p2pReapplyTag.
  _mqClient_session_t *found = s;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
    if (k->subs.p2pReapplyTag == tag) found = k;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return found;
}

// Walks one list for expired records; false when it stopped at an
// unexpired one (*next_p: ticks until it expires). Storage mutex held.
bool expireList(_mqClient_session_t *s, bool awaitingList, uint32_t now, uint32_t *next_p) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  for (;;) {
    _mqClient_subscriptionResponse_t *r = awaitingList ? st.awaitingResponseBeforeP2PSent_p : st.responseListHead_p;
    // Answered records wait for their blocked caller to collect them.
    while (r != nullptr && (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) r = r->next_p;
    if (r == nullptr) return true;
    // The signed difference stays right when the tick counter wraps. With expiry 100 and now 97, 3
    // ticks remain and the walk stops; at now 100 the difference is 0 and the record has expired.
    // Stopping at the first unexpired record relies on the list being in order of expiry.
    if ((int32_t)(r->expiry - now) > 0) {
      *next_p = r->expiry - now;
      return false;
    }
    uint32_t tag = r->correlationTag, flags = r->responseFlags;
    bool un = (flags & _MQCLIENT_RESP_FLAG_ADD) == 0;
    char topic[_MQCLIENT_TOPIC_BUF_SIZE];
    bool hasTopic = r->subscription_p != nullptr;
    if (hasTopic) {
      snprintf(topic, sizeof topic, "%s", r->subscription_p->topic);
      // Stored before the completion, because responseReceived copies the last error into the
      // record and from there to whoever is told.
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO,
                         "%ssubscribe response (%s) with correlation tag %u, flags 0x%x timed out for session '%s', %s",
                         un ? "un" : "", topic, tag, flags, s->logName, _mqClient_getSessionDescription(s));
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO,
                         "%ssubscribe response with correlation tag %u, flags 0x%x timed out for session '%s', %s",
                         un ? "un" : "", tag, flags, s->logName, _mqClient_getSessionDescription(s));
    }
    // An inbox record of a family is a child's, whose connection waits
    // for it. Context thread: no child goes meanwhile.
    _mqClient_session_t *c = (flags & _MQCLIENT_RESP_FLAG_P2P) ? inboxHolder(s, tag) : s;
    // Released because responseReceived takes this mutex and may run an application callback. Tag,
    // flags and topic were copied above for this reason.
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    bool p2p = false;
    // Called for the holder c, not for s: the inbox tag is compared with that of the session
    // passed in, so a child's time-out has to be handled as the child's.
    int rc = _mqClient_subscriptionStorage_responseReceived(c, tag, nullptr, MQCLIENT_SUBCODE_TIMEOUT, &p2p,
                                                            hasTopic ? topic : kNoResponseText,
                                                            "_mqClient_subscriptionStorage_responseTimeout");
    if (rc != MQCLIENT_OK) {
      // On an established session the lost inbox is one requested for a new client name. The
      // connection then stays up without it, since only a channel still adding subscriptions is
      // ended below.
      if (c->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED)
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "_mqClient_subscriptionStorage_responseTimeout, P2P topic subscribefaiure in session '%s', P2P "
                     "topic unavailable after client name change, %s",
                     c->logName, _mqClient_getSessionDescription(c));
      else
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "_mqClient_subscriptionStorage_responseTimeout, P2P topic subscribefailure session in '%s', "
                     "session connect will timeout, %s",
                     c->logName, _mqClient_getSessionDescription(c));
      // Without its inbox the connection cannot come up: end it, so the
      // session reconnects or fails instead of waiting for nothing.
      if (c->channel.state == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                           "Session '%s' timed out waiting for the P2P inbox subscription confirmation", c->logName);
        if (c->channel.transport_p != nullptr)
          c->channel.transport_p->ops.unregisterForFdEvents(&c->owner, c->channel.transport_p,
                                                            _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
        // Runs without the storage mutex, which the connection-lost handling in
        // _mqClient_failSubscriptionWaiters takes itself. Events were unregistered first so that
        // the descriptor no longer triggers callbacks for this connection.
        _mqClient_handleChannelFailure(c);
      }
    }
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
    // Never walk into the same record twice.
    _mqClient_subscriptionResponse_t *again = _mqClient_subscriptionStorage_findResponse(&st, tag, true);
    if (again != nullptr && !(again->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) {
      _mqClient_subscriptionStorage_unlinkResponse(&st, again, "_mqClient_subscriptionStorage_responseTimeout");
      free(again);
    }
  }
}

// Fires when the oldest request may have expired: it times out what is due in both lists and
// starts the timer again for the rest. user_p is the storage session's handle, which finds nothing
// once the session is gone.
void responseTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr || !s->subs.storageReady) return;
  _mqClient_subscriptionStorage_t &st = s->subs;
  uint32_t now = s->context_p->timers.tickTime;
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  // The one-shot timer is spent. Clearing its id first keeps a completion from stopping a timer
  // that no longer runs and lets a new request start one.
  st.responseTimerId = -1;
  uint32_t nextTicks = 0;
  // nextTicks comes from the list whose walk stopped. When both walks reach the end, no timer is
  // started here.
  bool done = expireList(s, true, now, &nextTicks) && expireList(s, false, now, &nextTicks);
  if (!done) {
    // The mutex was free during the completions, so a new request may have started a timer for its
    // own full time-out. An older record is due sooner, so that timer is replaced.
    if (st.responseTimerId != -1) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_subscriptionStorage_responseTimeout, someone started response timer for session '%s'",
                   s->logName);
      stopResponseTimer(s);
    }
    // Ticks are converted to milliseconds: 3 remaining ticks at a resolution of 50 ms give 150 ms.
    // A resolution of 0 counts as 1.
    if (!startResponseTimer(s, nextTicks * (s->context_p->timeResMs ? s->context_p->timeResMs : 1)))
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_subscriptionStorage_responseTimeout, could not start response timer for session '%s'",
                   s->logName);
  }
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
}

// The SMP request echoed in a router's answer, described: its topic (empty
// when the answer carries none) and the text the answer's completion
// reports. The parser's buffer is left as it is.
void describeEchoedRequest(const _mqClient_dmfParser_t *p, const char *responseText, char *topic, char *text,
                           uint32_t textSize) {
  std::vector<char> payload;
  // Only the part after the header is copied. Without a message start the vector stays empty, and
  // a null payload of length 0 is passed on.
  if (p->msgStart_p != nullptr) payload.assign(p->msgStart_p + p->headerLen, p->msgStart_p + p->headerLen + p->payloadLen);
  uint32_t flags = 0;
  int add = 0;
  // No size is passed for topic, so the caller has to supply a buffer large enough for it. The
  // decoded flags and add marker are not used.
  _mqClient_dmf_describeSmpMsg(p->responseCode, responseText, payload.empty() ? nullptr : payload.data(),
                               (uint32_t)payload.size(), topic, &flags, &add, text, textSize);
}

}  // namespace

int _mqClient_handleSubscriptionResponse(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  // In other channel states the answer is ignored, and returning 0 keeps the connection.
  if (ch->state != _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS && ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED)
    return 0;
  _mqClient_sessionShared_t *sh = s->shared_p;
  // Without the flag the parser's tag field is not used; 0 makes responseReceived match by topic.
  uint32_t tag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) ? p->correlationTag : 0;
  // Read once at the start, since the answer is also judged by it after the completions below have
  // run.
  bool reapplying = ch->state == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
  char text[256];
  // Room is kept for the terminator: a text of 300 bytes is cut to 255, then to the size of the
  // parser's array if that is smaller, and text[n] ends it.
  uint32_t n = p->responseTextLen < 255 ? p->responseTextLen : 255;
  if (n > sizeof p->responseText) n = sizeof p->responseText;
  memcpy(text, p->responseText, n);
  text[n] = '\0';
  int32_t subCode = MQCLIENT_SUBCODE_OK;
  if (p->responseCode != 200) {
    mqClient_subCode_t mapped =
        _mqClient_error_mapRouterResponse(_MQCLIENT_RESPONSE_SUBSCRIPTION, (int32_t)p->responseCode, text);
    // An existing subscription is expected while re-applying, so it is no error then, whatever the
    // properties say. On an established channel it is excused only with
    // ignoreDupSubscriptionError. A benign answer leaves subCode at OK and counts as a
    // confirmation, also for the inbox.
    bool benign = (mapped == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT &&
                   (reapplying || sh->props.ignoreDupSubscriptionError)) ||
                  (mapped == MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND && sh->props.ignoreDupSubscriptionError);
    if (benign) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s' in channel state %s: %s, %s", ch->name, s->logName,
                   _mqClient_channelStateText(ch->state), text, _mqClient_getSessionDescription(s));
    } else {
      // Stores the refusal as the last error, from which responseReceived fills the record. The
      // sub-code is read back from there so that both agree.
      _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_SUBSCRIPTION, (int32_t)p->responseCode, text, -1);
      subCode = mqClient_getLastErrorInfo()->subCode;
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s' in channel state %s: %s, %s", ch->name,
                   s->logName, _mqClient_channelStateText(ch->state), text, _mqClient_getSessionDescription(s));
    }
  }
  // The answer echoes the request: without a correlation tag, its topic
  // is what names the subscription answered.
  char topic[_MQCLIENT_SUBSCRIBE_MSG_BUF];
  char described[2048];
  describeEchoedRequest(p, text, topic, described, sizeof described);
  bool isP2P = false;
  // An empty topic is passed as null, the form in which responseReceived recognizes an answer that
  // names no subscription.
  int rc = _mqClient_subscriptionStorage_responseReceived(s, tag, topic[0] != '\0' ? topic : nullptr, subCode, &isP2P,
                                                          described, "_mqClient_handleSubscriptionResponse");
  // A subscriber refused with Would block may try again now.
  bool canSend = _mqClient_session_storageSession(s)->subWouldBlock.exchange(false) &&
                 ch->state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  // The bit is tested and cleared under the shared mutex, so one request for the event is answered
  // once. Until the channel is established it stays set for a later answer.
  bool readyToSend = (s->flags & 1u) != 0 && ch->state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  if (readyToSend) s->flags &= ~1u;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  // One event serves both reasons. It is raised after the mutex is released, as the application
  // may call back into the session from it.
  if (readyToSend || canSend) _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
  if (rc != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "_mqClient_handleSubscriptionResponse, topic subscribe failure reapplying subscriptions - terminating session '%s' '%s' - '%s', %s",
                 s->logName, s->state.load() == _MQCLIENT_SESSION_STATE_CONNECTING ? "connection" : "after client name change",
                 text, _mqClient_getSessionDescription(s));
    // Only a refused inbox gets here. The descriptor's events are switched off before -1 reports
    // that the connection has to end.
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  // Answers to ordinary subscriptions stop here, and so does an inbox confirmed on an established
  // channel after a name change. Only the inbox of a re-apply brings the channel up.
  if (!isP2P || !reapplying) return 0;
  // The count includes the inbox itself, so 3 kept subscriptions plus the inbox make 4 and 3 is
  // logged. The test for 0 keeps the subtraction from wrapping.
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s channel established after re-applying %u subscriptions", s->logName,
               ch->name, s->subs.reappliedCount ? s->subs.reappliedCount - 1 : 0);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s _MQCLIENT_CHANNEL_STATE_ESTABLISHED", s->logName, ch->name);
  // Set before the session state is updated, so that the update finds this channel established.
  ch->state = _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  return _mqClient_updateSessionState(s);
}

