// Topic subscriptions of a session: the subscribe and unsubscribe calls,
// the response records that carry the router's confirmations (with their
// limit, waits and time-out timer), the P2P inbox subscription, and the
// re-application of kept subscriptions when a connection comes up (the
// session is up only once the router confirmed the inbox, which it answers
// after everything sent before it).
//
// The subscription storage (mqClientSubscription*.cpp) keeps the stored
// subscriptions, the dispatch tables and the response lists; this file is
// the session side that sends, waits and completes.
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

#define _MQCLIENT_SUBSCRIBE_MSG_BUF 8192
// Request modes passed from the operations to store, send and resolve.
#define _MQCLIENT_SUBMODE_ADD 1u
#define _MQCLIENT_SUBMODE_ALREADY_PRESENT_OK 2u

namespace {

const char *kNoResponseText = "No Router Response or Subscription Error Information Missing in Router Response";

bool sharedCapable(_mqClient_session_t *s) { return s->dmf.capabilities[_MQCLIENT_CAP_SHARED_SUBSCRIPTIONS] != 0; }

const char *topLayerName(_mqClient_session_t *s) {
  return s->channel.transport_p != nullptr && s->channel.transport_p->name != nullptr ? s->channel.transport_p->name
                                                                                     : s->channel.name;
}

void stopResponseTimer(_mqClient_session_t *s) {
  if (s->subs.responseTimerId == -1) return;
  mqClient_context_timerId_t id = (mqClient_context_timerId_t)s->subs.responseTimerId;
  mqClient_context_stopTimer(s->owner.contextHandle, &id);
  s->subs.responseTimerId = -1;
}

void responseTimeoutCallback(mqClient_opaqueContext, void *user_p);

bool startResponseTimer(_mqClient_session_t *s, uint32_t ms) {
  mqClient_context_timerId_t id = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  if (mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ms ? ms : 1,
                                  responseTimeoutCallback, s->handle, &id) != MQCLIENT_OK)
    return false;
  s->subs.responseTimerId = (int32_t)id;
  return true;
}

void raiseSubscriptionEvent(_mqClient_session_t *s, uint32_t responseCode, const char *text, void *user_p,
                            bool queued) {
  mqClient_sessionEvent_t ev = mqClient_getLastErrorInfo()->subCode != MQCLIENT_SUBCODE_OK
                                   ? MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR
                                   : MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK;
  _mqClient_sendSessionEvent(s, ev, responseCode, text, user_p, queued);
}

// Adds or removes the P2P inbox subscription in the session dispatch table
// (callback none: inbox messages reach the session receive callback).
// Storage mutex held.
void p2pDispatch(_mqClient_session_t *s, bool add) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  if (!s->shared_p->props.topicDispatch || st.p2pInboxSubscription[0] == '\0') return;
  bool req = false;
  int32_t code = 0;
  size_t len = strlen(st.p2pInboxSubscription);
  mqClient_returnCode_t rc =
      add ? _mqClient_subscriptionStorage_addWildcardTopicDispatch(&st.sessionTable, st.p2pInboxSubscription, len,
                                                                    nullptr, nullptr, &req, &code)
          : _mqClient_subscriptionStorage_removeWildcardTopicDispatch(&st.sessionTable, st.p2pInboxSubscription, len,
                                                                       nullptr, nullptr, &req, &code);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, add ? "%s add wildCard %s to dispatch, rc = %s"
                                       : "%s remove wildCard %s from dispatch, rc = %s",
               "_mqClient_subscriptionStorage_setP2PTopic", st.p2pInboxSubscription, _mqClient_returnCodeText(rc));
}

}  // namespace

// ---- completion callbacks ----

void _mqClient_subscriptionDone_unblock(void *opaqueSession, mqClient_errorInfo_t *, const char *, void *) {
  _mqClient_session_t *s = _mqClient_sessionLookup(opaqueSession);
  if (s == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Bad session pointer '%p' in _mqClient_subscriptionDone_unblock", opaqueSession);
    return;
  }
  _mqClient_condition_releaseWithLock(&s->subs.cond, "_mqClient_subscriptionDone_unblock");
}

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

// ---- response slots ----

// Storage mutex held (released while waiting for room).
int _mqClient_subscriptionStorage_allocResponseSlot(_mqClient_session_t *s, bool reapplyMode, uint32_t responseFlags,
                                                    _mqClient_subscription_t *sub_p, uint32_t *tag_p,
                                                    _mqClient_subscriptionDoneFunc done, void *user_p,
                                                    const char *fn) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  *tag_p = 0;
  if (!reapplyMode) {
    uint32_t limit = (uint32_t)p.smpResponseLimit;
    uint64_t expiry = 0;
    bool expirySet = false;
    while (st.awaitingCount >= limit) {
      if (!p.subscribeBlocking) {
        s->subWouldBlock = true;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "%s, cannot have another outstanding response (%u outstanding) and cannot block during "
                     "(un)subscribe for session '%s'",
                     fn, st.awaitingCount, s->logName);
        return MQCLIENT_WOULD_BLOCK;
      }
      if (!expirySet) {
        expiry = _mqClient_condition_calcAbsExpTime(&st.cond);
        expirySet = true;
      }
      if (_mqClient_condition_wait(&st.cond, expiry, fn) != 0) return MQCLIENT_FAIL;
    }
  } else if (st.awaitingCount == 0xFFFFFFFFu) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "%s, cannot have another outstanding response (%u outstanding) and not allowed to block for "
                 "session '%s'",
                 fn, st.awaitingCount, s->logName);
    return MQCLIENT_WOULD_BLOCK;
  }
  uint32_t expiryTick = s->context_p->timers.tickTime + st.timeoutTicks;
  if (_mqClient_subscriptionStorage_newResponse(&st, responseFlags, sub_p, done, user_p, expiryTick, tag_p, fn) !=
      MQCLIENT_OK)
    return MQCLIENT_FAIL;
  bool started = false;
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
    if (st.responseListHead_p == nullptr && st.awaitingResponseBeforeP2PSent_p == nullptr) stopResponseTimer(s);
  }
  _mqClient_condition_releaseBlockedWaiters(&st.cond, fn);
}

int _mqClient_subscriptionStorage_responseReceived(_mqClient_session_t *s, uint32_t tag, const char *topic,
                                                   int32_t subCode, bool *isP2P_p, const char *text, const char *fn);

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
  return _mqClient_subscriptionStorage_responseReceived(s, tag, nullptr, subCode, &p2p, handOn,
                                                        "_mqClient_subscriptionStorage_okOrErrorResponse");
}

// Completes every unanswered record of one list (the response list, or
// the one awaiting the P2P confirmation) with subCode; records marked to
// fail locally use the sub-code kept in them.
void _mqClient_subscriptionStorage_failResponses(_mqClient_session_t *s, int32_t subCode, bool awaitingList) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  for (;;) {
    _mqClient_subscriptionResponse_t *r = awaitingList ? st.awaitingResponseBeforeP2PSent_p : st.responseListHead_p;
    while (r != nullptr && (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) r = r->next_p;
    if (r == nullptr) break;
    uint32_t tag = r->correlationTag, flags = r->responseFlags;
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
  _mqClient_subscriptionStorage_t &st = s->subs;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, response received for session '%s', parent '%s' ", fn, s->logName,
               s->logName);
  *isP2P_p = false;
  bool failure = subCode != MQCLIENT_SUBCODE_OK && subCode != MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT &&
                 subCode != MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT;
  if (tag == 0) {
    if (topic == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "%s, received (un)subscribe response with no correlation tag and no subscription for session "
                         "'%s'",
                         fn, s->logName);
      return MQCLIENT_OK;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s, received (un)subscribe response with no correlation tag for topic '%s' for session '%s'",
                 fn, topic, s->logName);
    int result = MQCLIENT_OK;
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
    _mqClient_subscription_t *sub = _mqClient_subscriptionStorage_findSubscription(&st, topic);
    if (sub != nullptr && st.subscriptionStorageState == _MQCLIENT_SUBSTORE_P2P_CONFIRMED) {
      if (failure) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                     fn, (void *)sub, sub->topic, s->logName);
        _mqClient_subscriptionStorage_deleteEntry(&st, sub, fn);
      }
    } else if (sub != nullptr) {
      if (sub->responseCount > 0) {
        std::vector<std::pair<uint32_t, uint32_t>> pending;
        for (auto *r = sub->responseList_p; r != nullptr; r = r->nextOfSubscription_p)
          pending.emplace_back(r->correlationTag, r->responseFlags);
        std::string t(sub->topic);
        _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
        for (auto &e : pending) _mqClient_subscriptionStorage_okOrErrorResponse(s, subCode, e.first, t.c_str(), e.second);
        return MQCLIENT_OK;
      }
      result = MQCLIENT_FAIL;
    }
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    if (subCode != MQCLIENT_SUBCODE_OK)
      raiseSubscriptionEvent(s, (uint32_t)mqClient_getLastErrorInfo()->responseCode, text, nullptr, false);
    return result;
  }

  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  if (st.p2pReapplyTag != 0 && tag == st.p2pReapplyTag && subCode != MQCLIENT_SUBCODE_OK) {
    // A refused or timed-out inbox confirms nothing; the connection ends.
    *isP2P_p = true;
    st.p2pReapplyTag = 0;
  } else if (st.p2pReapplyTag != 0 && tag == st.p2pReapplyTag) {
    // The router answers in order: the inbox subscription, sent last,
    // confirms everything the re-apply sent before it.
    *isP2P_p = true;
    st.p2pReapplyTag = 0;
    st.subscriptionStorageState = _MQCLIENT_SUBSTORE_P2P_CONFIRMED;
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    _mqClient_subscriptionStorage_failResponses(s, MQCLIENT_SUBCODE_OK, true);
    _mqClient_error_restore(&saved);
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
  }
  _mqClient_subscriptionResponse_t *r = _mqClient_subscriptionStorage_findResponse(&st, tag, false);
  if (r == nullptr || (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "%s, received (un)subscribe response with correlation tag %u and this response is not expected for "
                 "session '%s'",
                 fn, tag, s->logName);
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    return MQCLIENT_OK;
  }
  uint32_t flags = r->responseFlags;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s, %ssubscribe response for correlation tag %u, flags 0x%x, response received, subcode '%s' for "
               "session '%s'",
               fn, (flags & _MQCLIENT_RESP_FLAG_ADD) ? "" : "un", tag, flags, _mqClient_subCodeName(subCode),
               s->logName);
  if (subCode != MQCLIENT_SUBCODE_OK) {
    if (subCode == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT && (flags & _MQCLIENT_RESP_FLAG_ALREADY_PRESENT_OK)) {
      memset(&r->errorInfo, 0, sizeof r->errorInfo);
      r->errorInfo.responseCode = 200;
      _mqClient_error_restore(&r->errorInfo);
      subCode = MQCLIENT_SUBCODE_OK;
      failure = false;
    } else {
      r->errorInfo = *mqClient_getLastErrorInfo();
      r->errorInfo.subCode = (mqClient_subCode_t)subCode;
    }
  } else {
    memset(&r->errorInfo, 0, sizeof r->errorInfo);
    r->errorInfo.responseCode = 200;
  }
  _mqClient_subscription_t *sub = r->subscription_p;
  _mqClient_subscriptionStorage_detachResponse(r, fn);
  if (failure && sub != nullptr && sub->stored && sub->responseCount == 0) {
    // A refused topic is not re-applied after the next reconnection.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                 fn, (void *)sub, sub->topic, s->logName);
    _mqClient_subscriptionStorage_deleteEntry(&st, sub, fn);
  }
  _mqClient_subscriptionDoneFunc done = r->doneCallback;
  void *user = r->doneUser_p;
  mqClient_errorInfo_t info = r->errorInfo;
  // The record is settled before anyone hears of the outcome, so that a
  // caller reacting to the event finds its room in the response window.
  if (flags & _MQCLIENT_RESP_FLAG_BLOCKED) {
    // The blocked caller frees the record when it wakes.
    r->responseFlags |= _MQCLIENT_RESP_FLAG_ANSWERED;
    r->result = subCode != MQCLIENT_SUBCODE_OK ? MQCLIENT_FAIL : MQCLIENT_OK;
  } else {
    _mqClient_subscriptionStorage_unlinkResponse(&st, r, fn);
    free(r);
    if (st.responseListHead_p == nullptr && st.awaitingResponseBeforeP2PSent_p == nullptr) stopResponseTimer(s);
  }
  _mqClient_condition_releaseBlockedWaiters(&st.cond, fn);
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  if (done != nullptr)
    done(s->handle, &info, text, user);
  else if (subCode != MQCLIENT_SUBCODE_OK && !(flags & _MQCLIENT_RESP_FLAG_P2P))
    raiseSubscriptionEvent(s, (uint32_t)info.responseCode, text, user, false);
  return subCode != MQCLIENT_SUBCODE_OK && (flags & _MQCLIENT_RESP_FLAG_P2P) ? MQCLIENT_FAIL : MQCLIENT_OK;
}

namespace {

// Walks one list for expired records; false when it stopped at an
// unexpired one (*next_p: ticks until it expires). Storage mutex held.
bool expireList(_mqClient_session_t *s, bool awaitingList, uint32_t now, uint32_t *next_p) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  for (;;) {
    _mqClient_subscriptionResponse_t *r = awaitingList ? st.awaitingResponseBeforeP2PSent_p : st.responseListHead_p;
    // Answered records wait for their blocked caller to collect them.
    while (r != nullptr && (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) r = r->next_p;
    if (r == nullptr) return true;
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
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO,
                         "%ssubscribe response (%s) with correlation tag %u, flags 0x%x timed out for session '%s', %s",
                         un ? "un" : "", topic, tag, flags, s->logName, _mqClient_getSessionDescription(s));
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO,
                         "%ssubscribe response with correlation tag %u, flags 0x%x timed out for session '%s', %s",
                         un ? "un" : "", tag, flags, s->logName, _mqClient_getSessionDescription(s));
    }
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    bool p2p = false;
    int rc = _mqClient_subscriptionStorage_responseReceived(s, tag, nullptr, MQCLIENT_SUBCODE_TIMEOUT, &p2p,
                                                            hasTopic ? topic : kNoResponseText,
                                                            "_mqClient_subscriptionStorage_responseTimeout");
    if (rc != MQCLIENT_OK) {
      if (s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED)
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "_mqClient_subscriptionStorage_responseTimeout, P2P topic subscribefaiure in session '%s', P2P "
                     "topic unavailable after client name change, %s",
                     s->logName, _mqClient_getSessionDescription(s));
      else
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "_mqClient_subscriptionStorage_responseTimeout, P2P topic subscribefailure session in '%s', "
                     "session connect will timeout, %s",
                     s->logName, _mqClient_getSessionDescription(s));
      // Without its inbox the connection cannot come up: end it, so the
      // session reconnects or fails instead of waiting for nothing.
      if (s->channel.state == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                           "Session '%s' timed out waiting for the P2P inbox subscription confirmation", s->logName);
        if (s->channel.transport_p != nullptr)
          s->channel.transport_p->ops.unregisterForFdEvents(&s->owner, s->channel.transport_p,
                                                            _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
        _mqClient_handleChannelFailure(s);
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

void responseTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr || !s->subs.storageReady) return;
  _mqClient_subscriptionStorage_t &st = s->subs;
  uint32_t now = s->context_p->timers.tickTime;
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  st.responseTimerId = -1;
  uint32_t nextTicks = 0;
  bool done = expireList(s, true, now, &nextTicks) && expireList(s, false, now, &nextTicks);
  if (!done) {
    if (st.responseTimerId != -1) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_subscriptionStorage_responseTimeout, someone started response timer for session '%s'",
                   s->logName);
      stopResponseTimer(s);
    }
    if (!startResponseTimer(s, nextTicks * (s->context_p->timeResMs ? s->context_p->timeResMs : 1)))
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "_mqClient_subscriptionStorage_responseTimeout, could not start response timer for session '%s'",
                   s->logName);
  }
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
}

}  // namespace

// ---- the P2P inbox and re-application ----

int _mqClient_subscriptionStorage_applyP2PTopic(_mqClient_session_t *s, bool add) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  if (st.subscriptionStorageState != _MQCLIENT_SUBSTORE_P2P_CONFIRMED) return MQCLIENT_OK;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s for session '%s'", "_mqClient_subscriptionStorage_applyP2PTopic", s->logName);
  // Storage mutex before session mutex, as in a subscribe from a callback.
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  uint32_t tag = 0;
  int rc = _mqClient_subscriptionStorage_allocResponseSlot(
      s, true, add ? (_MQCLIENT_RESP_FLAG_P2P | _MQCLIENT_RESP_FLAG_ADD) : _MQCLIENT_RESP_FLAG_P2P, nullptr, &tag,
      nullptr, nullptr, "_mqClient_subscriptionStorage_applyP2PTopic");
  if (rc != MQCLIENT_OK) {
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return rc;
  }
  std::vector<char> buf(_MQCLIENT_SUBSCRIBE_MSG_BUF);
  uint32_t size = 0;
  if (_mqClient_dmf_buildSubscriptionMsg(buf.data(), &size, &s->dmf, st.p2pInboxSubscription,
                                         (uint32_t)strlen(st.p2pInboxSubscription), 0, add, tag) != 0) {
    _mqClient_subscriptionStorage_freeResponseSlot(s, tag, "_mqClient_subscriptionStorage_applyP2PTopic");
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return MQCLIENT_FAIL;
  }
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  struct iovec v = {buf.data(), size};
  rc = _mqClient_doSend(&s->channel, size, &v, 1, 0, nullptr);
  if (rc == MQCLIENT_OK || rc == MQCLIENT_NOT_READY) {
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    return MQCLIENT_OK;
  }
  if (rc == MQCLIENT_WOULD_BLOCK)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Could not write P2P subscription message, add flag = %d, due to full socket, transport '%s' for "
                 "session '%s' in %s",
                 add ? 1 : 0, topLayerName(s), s->logName, "_mqClient_subscriptionStorage_applyP2PTopic");
  else
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Could not write P2P subscription message, add flag %d, error '%s', to transport '%s' for session "
                 "'%s' in %s",
                 add ? 1 : 0, mqClient_getLastErrorInfo()->errorStr, topLayerName(s), s->logName,
                 "_mqClient_subscriptionStorage_applyP2PTopic");
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  _mqClient_subscriptionStorage_freeResponseSlot(s, tag, "_mqClient_subscriptionStorage_applyP2PTopic");
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  return MQCLIENT_FAIL;
}

int _mqClient_subscriptionStorage_setP2PTopic(_mqClient_session_t *s, const char *base, size_t len) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "New P2P base topic is '%s', old is '%s' for session '%s' in _mqClient_subscriptionStorage_setP2PTopic",
               base, st.p2pBaseTopic, s->logName);
  if (len >= _MQCLIENT_MAX_TOPIC_LEN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "P2P base topic '%s' of length %u too long for session '%s' in "
                       "_mqClient_subscriptionStorage_setP2PTopic",
                       base, (unsigned)len, s->logName);
    return MQCLIENT_FAIL;
  }
  if (strlen(st.p2pBaseTopic) == len && strncmp(st.p2pBaseTopic, base, len) == 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "P2P base topic of '%s' did not change for session '%s' in _mqClient_subscriptionStorage_setP2PTopic",
                 st.p2pBaseTopic, s->logName);
    return MQCLIENT_OK;
  }
  if (st.p2pInboxSubscription[0] != '\0') {
    _MQCLIENT_MUTEX_LOCK(&st.mutex);
    p2pDispatch(s, false);
    _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
    if (_mqClient_subscriptionStorage_applyP2PTopic(s, false) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  char inbox[_MQCLIENT_TOPIC_BUF_SIZE + 2];
  snprintf(inbox, sizeof inbox, "%.*s/>", (int)len, base);
  if (strlen(inbox) > _MQCLIENT_MAX_TOPIC_LEN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "P2P topic of length %u too long for session '%s' in _mqClient_subscriptionStorage_setP2PTopic",
                       (unsigned)strlen(inbox), s->logName);
    return MQCLIENT_FAIL;
  }
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  snprintf(st.p2pBaseTopic, sizeof st.p2pBaseTopic, "%.*s", (int)len, base);
  snprintf(st.p2pReplyTopic, sizeof st.p2pReplyTopic, "%s/_", st.p2pBaseTopic);
  snprintf(st.p2pInboxSubscription, sizeof st.p2pInboxSubscription, "%s", inbox);
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  int rc = _mqClient_subscriptionStorage_applyP2PTopic(s, true);
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  p2pDispatch(s, true);
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  return rc;
}

// Session mutex and storage mutex held.
int _mqClient_subscriptionStorage_reapplySubscription(_mqClient_session_t *s, const char *topic, size_t topicLen,
                                                      uint32_t flags, bool p2p) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  const char *fn = "_mqClient_subscriptionStorage_reapplySubscription";
  uint32_t tag = 0;
  if (p2p && _mqClient_subscriptionStorage_allocResponseSlot(s, true, _MQCLIENT_RESP_FLAG_P2P | _MQCLIENT_RESP_FLAG_ADD,
                                                             nullptr, &tag, nullptr, nullptr, fn) != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Window is full when trying to re-apply subscription for session '%s' in %s",
                 s->logName, fn);
    return MQCLIENT_IN_PROGRESS;
  }
  std::vector<char> buf(_MQCLIENT_SUBSCRIBE_MSG_BUF);
  uint32_t size = 0;
  if (_mqClient_dmf_buildSubscriptionMsg(buf.data(), &size, &s->dmf, topic, (uint32_t)(topicLen - 1), flags, true,
                                         tag) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Session '%s' could not build subscription message for '%s' in %s", s->logName, topic, fn);
    if (tag) _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
    return MQCLIENT_FAIL;
  }
  struct iovec v = {buf.data(), size};
  int rc = _mqClient_doSend(&s->channel, size, &v, 1,
                            _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK | _MQCLIENT_DOSEND_APPEND_IF_BUFFERED, nullptr);
  if (rc == MQCLIENT_OK) {
    st.reappliedCount++;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Re-applied subscription '%s', flags 0x%x (%u of %u) for session '%s'", topic, flags,
                 st.reappliedCount, st.subscriptionCount, s->logName);
    s->stats.ctlMsgsSent++;
    s->stats.ctlBytesSent += size;
    if (st.subscriptionStorageState == _MQCLIENT_SUBSTORE_REAPPLIED) st.p2pReapplyTag = tag;
    return MQCLIENT_OK;
  }
  if (tag) _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
  if (rc == MQCLIENT_WOULD_BLOCK) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Socket is full when trying to re-apply subscription for session '%s' in %s",
                 s->logName, fn);
    return MQCLIENT_IN_PROGRESS;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Could not write subscription message, error '%s', to transport '%s' for session '%s' in %s",
               mqClient_getLastErrorInfo()->errorStr, topLayerName(s), s->logName, fn);
  return MQCLIENT_FAIL;
}

int _mqClient_subscriptionStorage_reapplyNextSubscriptions(_mqClient_session_t *s) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  if (st.subscriptionStorageState == _MQCLIENT_SUBSTORE_REAPPLIED) return MQCLIENT_OK;
  // The inbox follows the session's P2P topic (set at creation or by the
  // login response).
  if (strcmp(st.p2pBaseTopic, s->p2pTopic) != 0 &&
      _mqClient_subscriptionStorage_setP2PTopic(s, s->p2pTopic, strlen(s->p2pTopic)) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  // Storage mutex before session mutex: a subscribe from a message or event
  // callback runs with the storage mutex already held by the dispatch.
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // A teardown with re-apply off dropped the dispatch table, inbox included.
  p2pDispatch(s, true);
  if (st.reappliedCount == 0 && st.reapplyCursor_p == nullptr) st.reapplyCursor_p = st.subListHead_p;
  uint32_t inBatch = 0;
  while (st.reapplyCursor_p != nullptr) {
    _mqClient_subscription_t *sub = st.reapplyCursor_p;
    if ((sub->shared || sub->noExport) && !sharedCapable(s)) {
      if (sub->responseCount > 0) {
        for (auto *r = sub->responseList_p; r != nullptr; r = r->nextOfSubscription_p) {
          r->responseFlags |= _MQCLIENT_RESP_FLAG_LOCAL_SUBCODE;
          r->errorInfo.subCode = MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED;
        }
        st.reapplyCursor_p = sub->next_p;
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                     "_mqClient_subscriptionStorage_reapplyNextSubscriptions", (void *)sub, sub->topic, s->logName);
        _mqClient_subscriptionStorage_deleteEntry(&st, sub, "_mqClient_subscriptionStorage_reapplyNextSubscriptions");
      }
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_subscriptionStorage_reapplyNextSubscriptions: Found #share or #noexport subscription "
                   "when the router does not support these subscriptions.");
      continue;
    }
    int rc = _mqClient_subscriptionStorage_reapplySubscription(
        s, sub->topic, sub->topicLen,
        sub->flags & ~(MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM | MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION), false);
    if (rc != MQCLIENT_OK) {
      _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
      _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
      return rc;
    }
    st.reapplyCursor_p = sub->next_p;
    if (p.subscriptionReapplyLimit > 0 && ++inBatch >= (uint32_t)p.subscriptionReapplyLimit) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Hit reapply limit of %u for session '%s' in _mqClient_subscriptionStorage_reapplyNextSubscriptions; "
                   "pausing",
                   (unsigned)p.subscriptionReapplyLimit, s->logName);
      // The session's transmit buffer takes what the socket cannot, so
      // the next batch follows at once.
      inBatch = 0;
    }
  }
  st.subscriptionStorageState = _MQCLIENT_SUBSTORE_REAPPLIED;
  _mqClient_subscriptionStorage_moveResponsesToAwaitingP2P(&st);
  int rc = _mqClient_subscriptionStorage_reapplySubscription(s, st.p2pInboxSubscription,
                                                             strlen(st.p2pInboxSubscription) + 1, 0, true);
  if (rc != MQCLIENT_OK) st.subscriptionStorageState = _MQCLIENT_SUBSTORE_NOT_READY;
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return rc;
}

// ---- connection life ----

// The connection is gone (or the session is being disconnected or
// destroyed). Requests that a reconnection re-applies keep their records;
// the others fail now.
void _mqClient_failSubscriptionWaiters(_mqClient_session_t *s, const char *caller) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  if (!st.storageReady) return;
  bool reapply = s->shared_p->props.reapplySubscriptions;
  bool keep = reapply && s->state.load() == _MQCLIENT_SESSION_STATE_RECONNECTING;
  _MQCLIENT_MUTEX_LOCK(&st.mutex);
  st.subscriptionStorageState = _MQCLIENT_SUBSTORE_NOT_READY;
  st.p2pReapplyTag = 0;
  st.reapplyCursor_p = st.subListHead_p;
  st.reappliedCount = 0;
  // A P2P inbox record belongs to the connection that sent it.
  for (bool awaiting : {true, false}) {
    for (auto *r = awaiting ? st.awaitingResponseBeforeP2PSent_p : st.responseListHead_p; r != nullptr;) {
      auto *next = r->next_p;
      if ((r->responseFlags & _MQCLIENT_RESP_FLAG_P2P) && !(r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED)) {
        _mqClient_subscriptionStorage_unlinkResponse(&st, r, caller);
        free(r);
      }
      r = next;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&st.mutex);
  if (!keep) {
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    _mqClient_subscriptionStorage_failResponses(s, MQCLIENT_SUBCODE_COMMUNICATION_ERROR, true);
    _mqClient_subscriptionStorage_failResponses(s, MQCLIENT_SUBCODE_COMMUNICATION_ERROR, false);
    _mqClient_error_restore(&saved);
  }
  _mqClient_subscriptionStorage_cleanupConnection(&st, reapply);
  _mqClient_condition_releaseWithLock(&st.cond, caller);
}

int _mqClient_startSubscriptions(_mqClient_session_t *s) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s': ready to reapply %u subscriptions", s->logName,
               s->subs.subscriptionCount - 1);
  int rc = _mqClient_subscriptionStorage_reapplyNextSubscriptions(s);
  if (rc == MQCLIENT_FAIL) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s fd callback for session '%s': failed to re-apply subscriptions, %s",
                 s->channel.name, s->logName, _mqClient_getSessionDescription(s));
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s fd callback for session '%s': waiting for confirm for last subscription to be re-applied",
               s->channel.name, s->logName);
  return 0;
}

int _mqClient_handleSubscriptionResponse(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  if (ch->state != _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS && ch->state != _MQCLIENT_CHANNEL_STATE_ESTABLISHED)
    return 0;
  _mqClient_sessionShared_t *sh = s->shared_p;
  uint32_t tag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) ? p->correlationTag : 0;
  bool reapplying = ch->state == _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
  char text[256];
  uint32_t n = p->responseTextLen < 255 ? p->responseTextLen : 255;
  if (n > sizeof p->responseText) n = sizeof p->responseText;
  memcpy(text, p->responseText, n);
  text[n] = '\0';
  int32_t subCode = MQCLIENT_SUBCODE_OK;
  if (p->responseCode != 200) {
    mqClient_subCode_t mapped =
        _mqClient_error_mapRouterResponse(_MQCLIENT_RESPONSE_SUBSCRIPTION, (int32_t)p->responseCode, text);
    bool benign = (mapped == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT &&
                   (reapplying || sh->props.ignoreDupSubscriptionError)) ||
                  (mapped == MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND && sh->props.ignoreDupSubscriptionError);
    if (benign) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s' in channel state %s: %s, %s", ch->name, s->logName,
                   _mqClient_channelStateText(ch->state), text, _mqClient_getSessionDescription(s));
    } else {
      _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_SUBSCRIPTION, (int32_t)p->responseCode, text, -1);
      subCode = mqClient_getLastErrorInfo()->subCode;
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s' in channel state %s: %s, %s", ch->name,
                   s->logName, _mqClient_channelStateText(ch->state), text, _mqClient_getSessionDescription(s));
    }
  }
  bool isP2P = false;
  int rc = _mqClient_subscriptionStorage_responseReceived(s, tag, nullptr, subCode, &isP2P, text,
                                                          "_mqClient_handleSubscriptionResponse");
  // A subscriber refused with Would block may try again now.
  bool canSend = s->subWouldBlock.exchange(false) && ch->state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  bool readyToSend = (s->flags & 1u) != 0 && ch->state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  if (readyToSend) s->flags &= ~1u;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (readyToSend || canSend) _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
  if (rc != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "_mqClient_handleSubscriptionResponse, topic subscribe failure reapplying subscriptions - terminating session '%s' '%s' - '%s', %s",
                 s->logName, s->state.load() == _MQCLIENT_SESSION_STATE_CONNECTING ? "connection" : "after client name change",
                 text, _mqClient_getSessionDescription(s));
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  if (!isP2P || !reapplying) return 0;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s channel established after re-applying %u subscriptions", s->logName,
               ch->name, s->subs.reappliedCount ? s->subs.reappliedCount - 1 : 0);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s _MQCLIENT_CHANNEL_STATE_ESTABLISHED", s->logName, ch->name);
  ch->state = _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  return _mqClient_updateSessionState(s);
}

// ---- subscribe and unsubscribe ----

namespace {

int checkSubscribeArgs(_mqClient_session_t *s, const char *topic, uint32_t flags, bool *wildcard_p, const char *fn) {
  if (topic == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null topic pointer in %s", fn);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s called for session '%s', topic '%s', flags 0x%x", fn, s->logName, topic, flags);
  if ((flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) && _mqClient_canBlockInThisThread(s->context_p) == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_INFO,
                       "%s attempting to block for confirmation (MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) when it is "
                       "being called from context or shared memory thread which is not allowed",
                       fn);
    return MQCLIENT_FAIL;
  }
  if ((flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) && (flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Cannot request subscription confirmation and local dispatch only for topic '%s' in %s for "
                       "session '%s'",
                       topic, fn, s->logName);
    return MQCLIENT_FAIL;
  }
  if ((flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) &&
      (strncmp(topic, "#noexport/", 10) == 0 || strncmp(topic, "#share/", 7) == 0)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Cannot request subscription local dispatch only for topic '%s'in %s for session '%s'", topic,
                       fn, s->logName);
    return MQCLIENT_FAIL;
  }
  return _mqClient_validateTopic(topic, strlen(topic), fn, wildcard_p);
}

int storeSubscribeMsg(_mqClient_session_t *s, uint32_t mode, _mqClient_subscription_t *entry, uint32_t *tag_p,
                      const char *fn) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  _mqClient_subscriptionDoneFunc done = (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM)
                                            ? _mqClient_subscriptionDone_unblock
                                        : (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION)
                                            ? _mqClient_subscriptionDone_event
                                            : nullptr;
  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
  uint32_t responseFlags = ((mode & _MQCLIENT_SUBMODE_ADD) ? _MQCLIENT_RESP_FLAG_ADD : 0u) |
                           ((mode & _MQCLIENT_SUBMODE_ALREADY_PRESENT_OK) ? _MQCLIENT_RESP_FLAG_ALREADY_PRESENT_OK : 0u) |
                           ((entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) ? _MQCLIENT_RESP_FLAG_BLOCKED : 0u);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_storeSubscribeMsg: add=%d, subscription=%s, flags=0x%x responseFlags=0x%x",
               (mode & _MQCLIENT_SUBMODE_ADD) ? 1 : 0, entry->topic, entry->flags, responseFlags);
  *tag_p = 0;
  if (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) {
    int rc = _mqClient_subscriptionStorage_allocResponseSlot(s, false, responseFlags, entry->keep ? entry : nullptr,
                                                             tag_p, done, nullptr, fn);
    if (rc != MQCLIENT_OK) {
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      return rc;
    }
  }
  if (mode & _MQCLIENT_SUBMODE_ADD) {
    if (entry->keep && _mqClient_subscriptionStorage_addSubscription(&st, entry, fn) != MQCLIENT_OK) {
      if (*tag_p) _mqClient_subscriptionStorage_freeResponseSlot(s, *tag_p, fn);
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      return MQCLIENT_FAIL;
    }
  } else if (_mqClient_subscription_t *stored = _mqClient_subscriptionStorage_findSubscription(&st, entry->topic)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                 fn, (void *)stored, stored->topic, s->logName);
    _mqClient_subscriptionStorage_deleteEntry(&st, stored, fn);
    entry->stored = 1;  // so that a failed send puts it back
  }
  _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
  return MQCLIENT_OK;
}

int sendSubscribeMsg(_mqClient_session_t *s, _mqClient_subscription_t *entry, uint32_t mode, uint32_t tag,
                     const char *fn) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _mqClient_subscriptionStorage_t &st = s->subs;
  bool wait = (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) != 0;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_sendSubscribeMsg: sub %s, flags 0x%x, subscriptionStorageState %d",
               entry->topic, entry->flags, (int)st.subscriptionStorageState);
  while (st.subscriptionStorageState == _MQCLIENT_SUBSTORE_NOT_READY) {
    int32_t state = s->state.load();
    bool connecting = state == _MQCLIENT_SESSION_STATE_CONNECTING || state == _MQCLIENT_SESSION_STATE_RECONNECTING;
    if (!(wait && sh->props.subscribeBlocking && connecting)) {
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      return MQCLIENT_NOT_READY;
    }
    int w = _mqClient_condition_wait(&sh->connectCond, _mqClient_condition_calcAbsExpTime(&sh->connectCond), fn);
    if (w != 0) {
      _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
      return w == 3 ? MQCLIENT_NOT_READY : MQCLIENT_FAIL;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  std::vector<char> buf(_MQCLIENT_SUBSCRIBE_MSG_BUF);
  uint32_t size = 0;
  if (_mqClient_dmf_buildSubscriptionMsg(buf.data(), &size, &s->dmf, entry->topic, (uint32_t)(entry->topicLen - 1),
                                         entry->flags, (mode & _MQCLIENT_SUBMODE_ADD) != 0, tag) != 0)
    return MQCLIENT_FAIL;
  struct iovec v = {buf.data(), size};
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  int rc = _mqClient_doSend(&s->channel, size, &v, 1,
                            sh->props.subscribeBlocking ? (_MQCLIENT_DOSEND_READY_TO_SEND | _MQCLIENT_DOSEND_WAIT_FOR_CONNECT |
                                                           _MQCLIENT_DOSEND_BLOCKING)
                                                        : _MQCLIENT_DOSEND_READY_TO_SEND,
                            nullptr);
  if (rc == MQCLIENT_OK) {
    s->stats.ctlMsgsSent++;
    s->stats.ctlBytesSent += size;
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (rc != MQCLIENT_OK) return rc;
  if (!wait) return (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) ? MQCLIENT_IN_PROGRESS : MQCLIENT_OK;

  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_subscriptionStorage_getResponseReceived() called for session '%s', correlationTag = %d",
               s->logName, (int)tag);
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&st.cond);
  for (;;) {
    _mqClient_subscriptionResponse_t *r = _mqClient_subscriptionStorage_findResponse(&st, tag, true);
    if (r == nullptr) {
      // Freed under us (the session went away): nothing will answer.
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                         "Session '%s' went down while waiting for a subscription response", s->logName);
      return MQCLIENT_FAIL;
    }
    if (r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED) {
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
      _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
      _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
      _mqClient_error_restore(&saved);
      return MQCLIENT_FAIL;
    }
  }
}

int resolveSendSubscribeMsg(_mqClient_session_t *s, int rc, uint32_t mode, _mqClient_subscription_t *entry,
                            uint32_t tag, const char *fn) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  bool reapply = s->shared_p->props.reapplySubscriptions;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_resolveSendSubscribeMsg: %s, reapply=%d, flags = 0x%x",
               _mqClient_returnCodeText(rc), reapply ? 1 : 0, entry->flags);
  if (rc == MQCLIENT_OK || rc == MQCLIENT_IN_PROGRESS) return rc;
  if (rc == MQCLIENT_NOT_READY) {
    if (!reapply || (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM)) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_NOTICE,
                         "Attempt to call %s when session '%s' not established", fn, s->logName);
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_DEBUG,
                         "Session not ready for subscription message, subscription store updated for session '%s' in %s",
                         s->logName, fn);
      return (entry->flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) ? MQCLIENT_IN_PROGRESS : MQCLIENT_OK;
    }
  } else if (rc != MQCLIENT_WOULD_BLOCK) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Could not write subscription message, error '%s', to transport '%s' for session '%s' in %s",
                 mqClient_getLastErrorInfo()->errorStr, topLayerName(s), s->logName, fn);
  }
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
  if (reapply) {
    if (!(mode & _MQCLIENT_SUBMODE_ADD)) {
      if (entry->stored) {
        entry->stored = 0;
        _mqClient_subscriptionStorage_addSubscription(&st, entry, fn);
      }
    } else if (entry->stored) {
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

_mqClient_session_t *liveSession(mqClient_opaqueSession session, const char *fn) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s", session,
                       fn);
    return nullptr;
  }
  return s;
}

int sharedNotSupported(_mqClient_session_t *s, const char *topic, const char *fn) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED, MQCLIENT_LOG_WARNING,
                     "Router does not support #share and #noexport subscriptions on topic '%s' in %s for session '%s'",
                     topic, fn, s->logName);
  return MQCLIENT_FAIL;
}

}  // namespace

int _mqClient_session_topicSubscribeImpl(mqClient_opaqueSession session, const char *topic, uint32_t flags,
                                         void *callback_p, void *user_p, const char *fn) {
  _mqClient_session_t *s = liveSession(session, fn);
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
    bool locked = _mqClient_subscriptionStorage_lockUnlessDispatching(&st);
    mqClient_returnCode_t rc;
    int32_t code = 0;
    if (entry.shared || entry.noExport) {
      if (!sharedCapable(s)) {
        _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED, MQCLIENT_LOG_WARNING,
                           "_mqClient_subscriptionStorage_subscribeSharedNoExport: Deduro Message Router does not "
                           "support %s subscription - '%s'",
                           entry.shared ? "shared" : "noexport", topic);
        return MQCLIENT_FAIL;
      }
      bool dispWildcard = false;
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
    alreadyPresent = code == MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT;
    logDispatchChange(fn, true, wildcard, topic, rc);
    _mqClient_subscriptionStorage_unlockIfLocked(&st, locked);
    if (rc != MQCLIENT_OK) return MQCLIENT_FAIL;
    if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) return MQCLIENT_OK;
  }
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
  if ((entry.shared || entry.noExport) && !sharedCapable(s)) {
    sharedNotSupported(s, topic, fn);
    undoDispatch();
    return MQCLIENT_FAIL;
  }
  uint32_t mode;
  if (requestNeeded)
    mode = _MQCLIENT_SUBMODE_ADD;
  else if (entry.flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION)
    mode = alreadyPresent ? _MQCLIENT_SUBMODE_ADD : (_MQCLIENT_SUBMODE_ADD | _MQCLIENT_SUBMODE_ALREADY_PRESENT_OK);
  else
    return MQCLIENT_OK;
  uint32_t tag = 0;
  int rc = storeSubscribeMsg(s, mode, &entry, &tag, fn);
  if (rc == MQCLIENT_OK) {
    rc = sendSubscribeMsg(s, &entry, mode, tag, fn);
    rc = resolveSendSubscribeMsg(s, rc, mode, &entry, tag, fn);
  }
  if (rc != MQCLIENT_OK && rc != MQCLIENT_IN_PROGRESS) undoDispatch();
  return rc;
}

int _mqClient_session_topicUnsubscribeImpl(mqClient_opaqueSession session, const char *topic, uint32_t flags,
                                           void *callback_p, void *user_p, const char *fn) {
  _mqClient_session_t *s = liveSession(session, fn);
  if (s == nullptr) return MQCLIENT_FAIL;
  bool wildcard = false;
  if (checkSubscribeArgs(s, topic, flags, &wildcard, fn) != MQCLIENT_OK) return MQCLIENT_FAIL;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  _mqClient_subscriptionStorage_t &st = s->subs;
  char copy[_MQCLIENT_MAX_TOPIC_LEN + 2];
  snprintf(copy, sizeof copy, "%.*s", _MQCLIENT_MAX_TOPIC_LEN, topic);
  _mqClient_subscription_t entry;
  if (_mqClient_subscriptionStorage_createEntry(&st, copy, strlen(copy) + 1, flags, &entry, nullptr, fn) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  entry.keep = 0;
  entry.stored = 0;
  if (!p.topicDispatch) {
    if ((entry.shared || entry.noExport) && !sharedCapable(s)) return sharedNotSupported(s, topic, fn);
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
    if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY || rc != MQCLIENT_OK) return rc;
    if (!requestNeeded) {
      bool wait = (flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) != 0;
      bool confirm = (flags & MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION) != 0;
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
  int rc = storeSubscribeMsg(s, 0, &entry, &tag, fn);
  if (rc != MQCLIENT_OK) return rc;
  rc = sendSubscribeMsg(s, &entry, 0, tag, fn);
  return resolveSendSubscribeMsg(s, rc, 0, &entry, tag, fn);
}

int _mqClient_session_topicSubscribeWithCallback(mqClient_opaqueSession session, uint32_t flags, const char *topic,
                                                 _mqClient_topicRxCallbackFunc callback, void *user_p) {
  return _mqClient_session_topicSubscribeImpl(session, topic, flags, reinterpret_cast<void *>(callback), user_p,
                                              "mqClient_session_topicSubscribeWithDispatch");
}

int _mqClient_session_topicUnsubscribeWithCallback(mqClient_opaqueSession session, uint32_t flags, const char *topic,
                                                   _mqClient_topicRxCallbackFunc callback, void *user_p) {
  return _mqClient_session_topicUnsubscribeImpl(session, topic, flags, reinterpret_cast<void *>(callback), user_p,
                                                "mqClient_session_topicUnsubscribeWithDispatch");
}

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
