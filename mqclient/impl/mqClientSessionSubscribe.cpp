// Topic subscriptions of a session as far as connecting needs them: the
// P2P inbox subscription and the re-application of kept subscriptions when
// a connection comes up (the session is up only once the router confirmed
// them all), and the blocking subscribe and unsubscribe calls.
//
// The inbox subscription is the inbox topic followed by "/>", so that every
// reply-to topic under the inbox ("<inbox>/_" and the like) reaches us.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "mqClientSessionInt.h"

namespace {

uint32_t nextTag(_mqClient_session_t *s) {
  uint32_t t = s->nextCorrelationTag++;
  if (s->nextCorrelationTag > _MQCLIENT_MAX_CORRELATION_TAG) s->nextCorrelationTag = 1;
  return t;
}

// Session mutex held.
int sendSubscription(_mqClient_session_t *s, const std::string &topic, uint32_t flags, bool add, uint32_t tag,
                     uint32_t doSendFlags) {
  std::vector<char> buf(topic.size() + 64);
  uint32_t size = 0;
  _mqClient_dmf_buildSubscriptionMsg(buf.data(), &size, &s->dmf, topic.c_str(), (uint32_t)topic.size(), flags, add, tag);
  struct iovec v = {buf.data(), size};
  int rc = _mqClient_doSend(&s->channel, size, &v, 1, doSendFlags, nullptr);
  if (rc == MQCLIENT_OK) {
    s->stats.ctlMsgsSent++;
    s->stats.ctlBytesSent += size;
  }
  return rc;
}

int checkTopic(const char *topic, const char *fn) {
  if (topic == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Null topic pointer in %s", fn);
    return MQCLIENT_FAIL;
  }
  size_t len = strlen(topic);
  if (len == 0 || len > _MQCLIENT_MAX_TOPIC_LEN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX, MQCLIENT_LOG_WARNING,
                       "Invalid topic size of %u versus maximum of %u in %s", (unsigned)len,
                       (unsigned)_MQCLIENT_MAX_TOPIC_LEN, fn);
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

int subscribeImpl(mqClient_opaqueSession session, uint32_t flags, const char *topic, bool add, const char *fn) {
  _mqClient_session_t *s = _mqClient_sessionLookup(session);
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s", session,
                       fn);
    return MQCLIENT_FAIL;
  }
  if (checkTopic(topic, fn) != MQCLIENT_OK) return MQCLIENT_FAIL;
  _mqClient_sessionShared_t *sh = s->shared_p;
  std::string t(topic);
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  if (sh->props.reapplySubscriptions) {
    auto &list = *s->reapplyList_p;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto &e) { return e.first == t; });
    if (add && it == list.end()) list.emplace_back(t, flags & 0x1Eu);
    if (!add && it != list.end()) list.erase(it);
  }
  if (flags & MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY) {
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return MQCLIENT_OK;
  }
  bool wait = (flags & MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM) != 0;
  _mqClient_subWaiter_t waiter{};
  waiter.tag = wait ? nextTag(s) : 0;
  int rc = sendSubscription(s, t, flags, add, waiter.tag,
                            sh->props.subscribeBlocking ? _MQCLIENT_DOSEND_BLOCKING | _MQCLIENT_DOSEND_WAIT_FOR_CONNECT
                                                        : _MQCLIENT_DOSEND_READY_TO_SEND);
  if (rc != MQCLIENT_OK || !wait) {
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    return rc;
  }
  s->subWaiters_p->push_back(&waiter);
  uint64_t expiry = _mqClient_condition_setTimeout(&sh->subCond, sh->props.subConfirmTimeoutMs);
  int w = 0;
  while (!waiter.done && w == 0) w = _mqClient_condition_wait(&sh->subCond, expiry, fn);
  auto &ws = *s->subWaiters_p;
  ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (!waiter.done) return w == 1 ? MQCLIENT_FAIL : w;
  if (waiter.result != MQCLIENT_OK) _mqClient_error_restore(&waiter.error);
  return waiter.result;
}

}  // namespace

// Wakes blocked subscribers when the connection is gone.
void _mqClient_failSubscriptionWaiters(_mqClient_session_t *s, const char *caller) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  for (_mqClient_subWaiter_t *w : *s->subWaiters_p) {
    if (w->done) continue;
    w->done = true;
    w->result = MQCLIENT_FAIL;
    w->error = *mqClient_getLastErrorInfo();
    if (w->error.subCode == MQCLIENT_SUBCODE_OK) {
      w->error.subCode = MQCLIENT_SUBCODE_COMMUNICATION_ERROR;
      snprintf(w->error.errorStr, sizeof w->error.errorStr, "Session '%s' went down while waiting for a subscription response",
               s->logName);
    }
  }
  _mqClient_condition_releaseBlockedWaiters(&sh->subCond, caller);
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
}

int _mqClient_startSubscriptions(_mqClient_session_t *s) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  std::vector<std::pair<std::string, uint32_t>> topics;
  topics.emplace_back(std::string(s->p2pTopic) + "/>", 0u);
  if (sh->props.reapplySubscriptions)
    for (auto &e : *s->reapplyList_p) topics.push_back(e);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s': ready to reapply %u subscriptions", s->logName,
               (unsigned)topics.size() - 1);
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  s->reapplyTagBase = s->nextCorrelationTag;
  s->reapplyPending = 0;
  s->reappliedCount = 0;
  int rc = MQCLIENT_OK;
  for (auto &e : topics) {
    uint32_t tag = nextTag(s);
    if (tag < s->reapplyTagBase) s->reapplyTagBase = tag;  // wrapped
    rc = sendSubscription(s, e.first, e.second | MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION, true, tag,
                          _MQCLIENT_DOSEND_NOT_ESTABLISHED_OK | _MQCLIENT_DOSEND_APPEND_IF_BUFFERED);
    if (rc != MQCLIENT_OK) break;
    ++s->reapplyPending;
  }
  s->reapplyTagEnd = s->nextCorrelationTag;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (rc != MQCLIENT_OK) {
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
  bool ok = p->responseCode == 200;
  mqClient_errorInfo_t error{};
  if (!ok) {
    int32_t ignore = reapplying || sh->props.ignoreDupSubscriptionError ? MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT : -1;
    if (_mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_SUBSCRIPTION, (int32_t)p->responseCode, text, ignore) == 0) {
      ok = true;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s' in channel state %s: %s, %s", ch->name, s->logName,
                   _mqClient_channelStateText(ch->state), text, _mqClient_getSessionDescription(s));
    } else {
      error = *mqClient_getLastErrorInfo();
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s' in channel state %s: %s, %s", ch->name,
                   s->logName, _mqClient_channelStateText(ch->state), text, _mqClient_getSessionDescription(s));
    }
  }
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  bool isReapply = reapplying && tag >= s->reapplyTagBase && tag < s->reapplyTagEnd && s->reapplyPending > 0;
  if (!isReapply) {
    for (_mqClient_subWaiter_t *w : *s->subWaiters_p) {
      if (w->tag != tag || w->done) continue;
      w->done = true;
      w->result = ok ? MQCLIENT_OK : MQCLIENT_FAIL;
      w->error = error;
      _mqClient_condition_releaseBlockedWaiters(&sh->subCond, "_mqClient_handleSubscriptionResponse");
      break;
    }
    bool readyToSend = (s->flags & 1u) != 0 && ch->state == _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
    if (readyToSend) s->flags &= ~1u;
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    if (readyToSend) _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
    return 0;
  }
  --s->reapplyPending;
  ++s->reappliedCount;
  uint32_t pending = s->reapplyPending;
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  if (!ok) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "_mqClient_handleSubscriptionResponse, topic subscribe failure reapplying subscriptions - terminating session '%s' '%s' - '%s', %s",
                 s->logName, s->state.load() == _MQCLIENT_SESSION_STATE_CONNECTING ? "connection" : "after client name change",
                 text, _mqClient_getSessionDescription(s));
    ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
    return -1;
  }
  if (pending > 0) return 0;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s channel established after re-applying %u subscriptions", s->logName,
               ch->name, s->reappliedCount - 1);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s _MQCLIENT_CHANNEL_STATE_ESTABLISHED", s->logName, ch->name);
  ch->state = _MQCLIENT_CHANNEL_STATE_ESTABLISHED;
  return _mqClient_updateSessionState(s);
}

extern "C" mqClient_returnCode_t mqClient_session_topicSubscribeExt(mqClient_opaqueSession session, uint32_t flags,
                                                                    const char *topic) {
  return (mqClient_returnCode_t)subscribeImpl(session, flags, topic, true, "mqClient_session_topicSubscribeExt");
}

extern "C" mqClient_returnCode_t mqClient_session_topicUnsubscribeExt(mqClient_opaqueSession session, uint32_t flags,
                                                                      const char *topic) {
  return (mqClient_returnCode_t)subscribeImpl(session, flags, topic, false, "mqClient_session_topicUnsubscribeExt");
}
