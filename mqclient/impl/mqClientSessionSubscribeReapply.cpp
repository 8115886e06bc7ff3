// The P2P inbox subscription and the re-application of kept subscriptions
// when a connection comes up: the session is up only once the router
// confirmed the inbox, which it answers after everything sent before it.
// Also what a lost connection does to the subscription state.
//
// Lock order: the session mutex (shared record) before the storage mutex.
#include <cstring>
#include <vector>

#include "mqClientSessionInt.h"

namespace {

// Adds or removes the P2P inbox subscription in the session dispatch table
// (callback none: inbox messages reach the session receive callback); a
// child's goes into its family's table, which its messages are matched
// against. Storage mutex (the storage session's) held.
void p2pDispatch(_mqClient_session_t *s, bool add) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  _mqClient_topicDispatchTable_t &table = _mqClient_session_storageSession(s)->subs.sessionTable;
  if (!s->shared_p->props.topicDispatch || st.p2pInboxSubscription[0] == '\0') return;
  bool req = false;
  int32_t code = 0;
  size_t len = strlen(st.p2pInboxSubscription);
  mqClient_returnCode_t rc =
      add ? _mqClient_subscriptionStorage_addWildcardTopicDispatch(&table, st.p2pInboxSubscription, len, nullptr,
                                                                    nullptr, &req, &code)
          : _mqClient_subscriptionStorage_removeWildcardTopicDispatch(&table, st.p2pInboxSubscription, len, nullptr,
                                                                       nullptr, &req, &code);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, add ? "%s add wildCard %s to dispatch, rc = %s"
                                       : "%s remove wildCard %s from dispatch, rc = %s",
               "_mqClient_subscriptionStorage_setP2PTopic", st.p2pInboxSubscription, _mqClient_returnCodeText(rc));
}

}  // namespace

int _mqClient_subscriptionStorage_applyP2PTopic(_mqClient_session_t *s, bool add) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  if (st.subscriptionStorageState != _MQCLIENT_SUBSTORE_P2P_CONFIRMED) return MQCLIENT_OK;
  const char *fn = "_mqClient_subscriptionStorage_applyP2PTopic";
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s for session '%s'", fn, s->logName);
  _mqClient_mutex_t *mu = &_mqClient_session_storageSession(s)->subs.mutex;
  _MQCLIENT_MUTEX_LOCK(mu);
  uint32_t tag = 0;
  int rc = _mqClient_subscriptionStorage_allocResponseSlot(
      s, true, add ? (_MQCLIENT_RESP_FLAG_P2P | _MQCLIENT_RESP_FLAG_ADD) : _MQCLIENT_RESP_FLAG_P2P, nullptr, &tag,
      nullptr, nullptr, fn);
  if (rc != MQCLIENT_OK) {
    _MQCLIENT_MUTEX_UNLOCK(mu);
    return rc;
  }
  std::vector<char> buf(_MQCLIENT_SUBSCRIBE_MSG_BUF);
  uint32_t size = 0;
  if (_mqClient_dmf_buildSubscriptionMsg(buf.data(), &size, &s->dmf, st.p2pInboxSubscription,
                                         (uint32_t)strlen(st.p2pInboxSubscription), 0, add, tag) != 0) {
    _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
    _MQCLIENT_MUTEX_UNLOCK(mu);
    return MQCLIENT_FAIL;
  }
  _MQCLIENT_MUTEX_UNLOCK(mu);
  struct iovec v = {buf.data(), size};
  rc = _mqClient_sendOnSessionOrChildren(s, &s->channel, size, &v, 1, 0);
  if (rc == MQCLIENT_OK || rc == MQCLIENT_NOT_READY) return MQCLIENT_OK;
  if (rc == MQCLIENT_WOULD_BLOCK)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Could not write P2P subscription message, add flag = %d, due to full socket, transport '%s' for "
                 "session '%s' in %s",
                 add ? 1 : 0, _mqClient_session_topLayerName(s), s->logName, fn);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Could not write P2P subscription message, add flag %d, error '%s', to transport '%s' for session "
                 "'%s' in %s",
                 add ? 1 : 0, mqClient_getLastErrorInfo()->errorStr, _mqClient_session_topLayerName(s), s->logName,
                 fn);
  _MQCLIENT_MUTEX_LOCK(mu);
  _mqClient_subscriptionStorage_freeResponseSlot(s, tag, fn);
  _MQCLIENT_MUTEX_UNLOCK(mu);
  return MQCLIENT_FAIL;
}

int _mqClient_subscriptionStorage_setP2PTopic(_mqClient_session_t *s, const char *base, size_t len) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  _mqClient_mutex_t *mu = &_mqClient_session_storageSession(s)->subs.mutex;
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
    _mqClient_clientNameChange_complete(s, true);  // nothing to subscribe anew
    return MQCLIENT_OK;
  }
  if (st.p2pInboxSubscription[0] != '\0') {
    _MQCLIENT_MUTEX_LOCK(mu);
    p2pDispatch(s, false);
    _MQCLIENT_MUTEX_UNLOCK(mu);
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
  _MQCLIENT_MUTEX_LOCK(mu);
  snprintf(st.p2pBaseTopic, sizeof st.p2pBaseTopic, "%.*s", (int)len, base);
  // Never cut: the inbox's length check above leaves room for "/_".
  _mqClient_formatCut(st.p2pReplyTopic, sizeof st.p2pReplyTopic, "%s/_", st.p2pBaseTopic);
  _mqClient_formatCut(st.p2pInboxSubscription, sizeof st.p2pInboxSubscription, "%s", inbox);
  _MQCLIENT_MUTEX_UNLOCK(mu);
  int rc = _mqClient_subscriptionStorage_applyP2PTopic(s, true);
  _MQCLIENT_MUTEX_LOCK(mu);
  p2pDispatch(s, true);
  _MQCLIENT_MUTEX_UNLOCK(mu);
  return rc;
}

// Session mutex and storage mutex (the storage session's) held.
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
                 st.reappliedCount, _mqClient_session_storageSession(s)->subs.subscriptionCount, s->logName);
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
               mqClient_getLastErrorInfo()->errorStr, _mqClient_session_topLayerName(s), s->logName, fn);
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
  // A child re-applies its family's subscriptions on its own connection:
  // its cursor walks the parent's list, under the parent's storage mutex.
  _mqClient_session_t *rs = _mqClient_session_storageSession(s);
  _mqClient_subscriptionStorage_t &os = rs->subs;
  // Storage mutex before session mutex: a subscribe from a message or event
  // callback runs with the storage mutex already held by the dispatch.
  _MQCLIENT_MUTEX_LOCK(&os.mutex);
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // A teardown with re-apply off dropped the dispatch table, inbox included.
  p2pDispatch(s, true);
  if (st.reappliedCount == 0 && st.reapplyCursor_p == nullptr) st.reapplyCursor_p = os.subListHead_p;
  uint32_t inBatch = 0;
  while (st.reapplyCursor_p != nullptr) {
    _mqClient_subscription_t *sub = st.reapplyCursor_p;
    if ((sub->shared || sub->noExport) && !_mqClient_session_sharedSubscriptionsCapable(s)) {
      if (sub->responseCount > 0) {
        for (auto *r = sub->responseList_p; r != nullptr; r = r->nextOfSubscription_p) {
          r->responseFlags |= _MQCLIENT_RESP_FLAG_LOCAL_SUBCODE;
          r->errorInfo.subCode = MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_SUPPORTED;
        }
        st.reapplyCursor_p = sub->next_p;
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s, _mqClient_subscriptionStorage_removeSubscription((%p)->topic '%s') for session '%s'",
                     "_mqClient_subscriptionStorage_reapplyNextSubscriptions", (void *)sub, sub->topic, s->logName);
        // The delete moves the family's other cursors under the shared
        // mutex, which is not taken twice.
        _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
        _mqClient_subscriptionStorage_deleteEntry(&os, sub, "_mqClient_subscriptionStorage_reapplyNextSubscriptions");
        _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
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
      _MQCLIENT_MUTEX_UNLOCK(&os.mutex);
      _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
      return rc;
    }
    st.reapplyCursor_p = sub->next_p;
    if (p.subscriptionReapplyLimit > 0 && ++inBatch >= (uint32_t)p.subscriptionReapplyLimit) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Hit reapply limit of %u for session '%s' in _mqClient_subscriptionStorage_reapplyNextSubscriptions; "
                   "pausing",
                   (unsigned)p.subscriptionReapplyLimit, s->logName);
      // Pause until the transport can take more; the session's write
      // event resumes here. Without write events, go on at once.
      _mqClient_transport_t *top = s->channel.transport_p;
      if (top != nullptr && top->ops.registerForFdEvents(&s->owner, top, _MQCLIENT_FD_WRITE) == MQCLIENT_OK) {
        s->reapplyPending = 1;
        _MQCLIENT_MUTEX_UNLOCK(&os.mutex);
        _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
        return MQCLIENT_IN_PROGRESS;
      }
      inBatch = 0;
    }
  }
  st.subscriptionStorageState = _MQCLIENT_SUBSTORE_REAPPLIED;
  if (rs != s && os.subscriptionStorageState != _MQCLIENT_SUBSTORE_P2P_CONFIRMED)
    os.subscriptionStorageState = _MQCLIENT_SUBSTORE_REAPPLIED;
  _mqClient_subscriptionStorage_moveResponsesToAwaitingP2P(&os);
  int rc = _mqClient_subscriptionStorage_reapplySubscription(s, st.p2pInboxSubscription,
                                                             strlen(st.p2pInboxSubscription) + 1, 0, true);
  if (rc != MQCLIENT_OK) st.subscriptionStorageState = _MQCLIENT_SUBSTORE_NOT_READY;
  _MQCLIENT_MUTEX_UNLOCK(&os.mutex);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return rc;
}

namespace {

// Nothing is re-applied on a fresh connection yet and no inbox answer is
// awaited; the inbox record of an earlier connection (refused, lost with
// it, or answered under another tag) is not the answer of this one. In a
// family the records are the parent's and the siblings' inboxes among
// them: only this connection's own inbox record goes. Storage mutex (the
// storage session's) held.
void resetForConnection(_mqClient_session_t *s, const char *caller) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  _mqClient_subscriptionStorage_t &os = _mqClient_session_storageSession(s)->subs;
  bool family = s->parent_p != nullptr || s->firstChild_p != nullptr;
  uint32_t ownTag = st.p2pReapplyTag;
  st.subscriptionStorageState = _MQCLIENT_SUBSTORE_NOT_READY;
  st.p2pReapplyTag = 0;
  st.reapplyCursor_p = os.subListHead_p;
  st.reappliedCount = 0;
  s->reapplyPending = 0;
  for (bool awaiting : {true, false}) {
    for (auto *r = awaiting ? os.awaitingResponseBeforeP2PSent_p : os.responseListHead_p; r != nullptr;) {
      auto *next = r->next_p;
      if ((r->responseFlags & _MQCLIENT_RESP_FLAG_P2P) && !(r->responseFlags & _MQCLIENT_RESP_FLAG_ANSWERED) &&
          (!family || (ownTag != 0 && r->correlationTag == ownTag))) {
        _mqClient_subscriptionStorage_unlinkResponse(&os, r, caller);
        free(r);
      }
      r = next;
    }
  }
}

// Moves the re-apply cursors of the storage session's children off a
// stored subscription that goes (storage mutex held).
void moveChildCursors(void *session_p, _mqClient_subscription_t *entry, _mqClient_subscription_t *successor) {
  auto *s = static_cast<_mqClient_session_t *>(session_p);
  if (s == nullptr || s->firstChild_p == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  for (_mqClient_session_t *k = s->firstChild_p; k != nullptr; k = k->nextChild_p)
    if (k->subs.reapplyCursor_p == entry) k->subs.reapplyCursor_p = successor;
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
}

struct CursorHookInstaller {
  CursorHookInstaller() { _mqClient_subscriptionSessionOps_g.moveChildCursors = moveChildCursors; }
} cursorHookInstaller_g;

}  // namespace

// The connection is gone (or the session is being disconnected or
// destroyed). Requests that a reconnection re-applies keep their records;
// the others fail now. A child's connection fails none: the records are
// its family's, which its siblings may still answer.
void _mqClient_failSubscriptionWaiters(_mqClient_session_t *s, const char *caller) {
  _mqClient_subscriptionStorage_t &st = s->subs;
  if (!st.storageReady) return;
  bool reapply = s->shared_p->props.reapplySubscriptions;
  bool keep = s->parent_p != nullptr || (reapply && s->state.load() == _MQCLIENT_SESSION_STATE_RECONNECTING);
  _mqClient_mutex_t *mu = &_mqClient_session_storageSession(s)->subs.mutex;
  _MQCLIENT_MUTEX_LOCK(mu);
  resetForConnection(s, caller);
  _MQCLIENT_MUTEX_UNLOCK(mu);
  if (!keep) {
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    _mqClient_subscriptionStorage_failResponses(s, MQCLIENT_SUBCODE_COMMUNICATION_ERROR, true);
    _mqClient_subscriptionStorage_failResponses(s, MQCLIENT_SUBCODE_COMMUNICATION_ERROR, false);
    _mqClient_error_restore(&saved);
  }
  _mqClient_subscriptionStorage_cleanupConnection(&st, reapply);
  _mqClient_condition_releaseWithLock(&st.cond, caller);
  // A client-name change ends with the inbox it waits for, unless a
  // reconnection carries it on.
  _mqClient_clientNameChange_connectionLost(s);
}

// A new connection reached the subscription phase. A failed attempt before
// it (inbox refused, lost or never confirmed) did not go through the
// session-down path, so the storage is reset here, before the re-apply.
int _mqClient_startSubscriptions(_mqClient_session_t *s) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s': ready to reapply %u subscriptions", s->logName,
               _mqClient_session_storageSession(s)->subs.subscriptionCount - 1);
  _mqClient_mutex_t *mu = &_mqClient_session_storageSession(s)->subs.mutex;
  _MQCLIENT_MUTEX_LOCK(mu);
  resetForConnection(s, "_mqClient_startSubscriptions");
  _MQCLIENT_MUTEX_UNLOCK(mu);
  return _mqClient_reapplySubscriptionsStep(s, &s->channel);
}

int _mqClient_reapplySubscriptionsStep(_mqClient_session_t *s, _mqClient_channel_t *ch) {
  int rc = _mqClient_subscriptionStorage_reapplyNextSubscriptions(s);
  if (rc == MQCLIENT_IN_PROGRESS) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "%s fd callback for session '%s': re-applying subscriptions and blocked on full socket or window",
                 ch->name, s->logName);
    return 0;
  }
  if (rc != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s fd callback for session '%s': failed to re-apply subscriptions, %s",
                 ch->name, s->logName, _mqClient_getSessionDescription(s));
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s fd callback for session '%s': waiting for confirm for last subscription to be re-applied",
               ch->name, s->logName);
  return 0;
}

