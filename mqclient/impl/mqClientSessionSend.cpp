// The session end of the send road: sendMsg stamps and prepares a
// message, the send path encodes its DMF header and writes it, and
// sendRequest sends a request and, in its blocking form, waits for the
// correlated reply in one of the session's request slots.
#include <cstring>

#include "mqClientSessionInt.h"

namespace {

int sendDirect(_mqClient_session_t *s, mqClient_msg_t *m, char *seqNumPos) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  if (m->msgFlags & (_MQCLIENT_MSG_FLAGS_PERSISTENT | _MQCLIENT_MSG_FLAGS_NONPERSISTENT))
    return _mqClient_pubFlow_sendAssuredMsg(s->pubFlow_p, m->parts, _MQCLIENT_MSG_NUM_PARTS, m->msgFlags, seqNumPos, m);
  char header[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
  _mqClient_ioVector_t vectors[_MQCLIENT_MSG_NUM_PARTS + 4];
  uint32_t count = 0;
  char *cursor = header;
  uint64_t total = 0;
  int rc = _mqClient_dmf_encodeDirectMsgHeader(&s->dmf, m->parts, _MQCLIENT_MSG_NUM_PARTS, m->msgFlags, m, vectors,
                                               &count, &cursor, &total);
  struct iovec iov[_MQCLIENT_MSG_NUM_PARTS + 4];
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    iov[i].iov_base = const_cast<void *>(vectors[i].base_p);
    iov[i].iov_len = vectors[i].len;
  }
  // While another sender writes, the message goes to it instead of waiting
  // for the mutex (mqClientSessionCombine.cpp).
  bool writer = false;
  const bool cache = (m->msgFlags & _MQCLIENT_MSG_FLAGS_CACHE_REQUEST) != 0;
  if (rc == 0 && seqNumPos == nullptr && !cache &&
      _mqClient_combineHandOver(&s->channel, iov, (int)count, (uint32_t)total, &writer)) {
    s->stats.directMsgsSent++;
    s->stats.directBytesSent += total;
    return MQCLIENT_OK;
  }
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  if (rc != 0) {
    if (rc == MQCLIENT_NOT_READY) s->stats.notReady++;
  } else {
    uint32_t flags = cache ? 0
                           : (sh->props.sendBlocking ? (_MQCLIENT_DOSEND_BLOCKING | _MQCLIENT_DOSEND_WAIT_FOR_CONNECT |
                                                        _MQCLIENT_DOSEND_READY_TO_SEND)
                                                     : _MQCLIENT_DOSEND_READY_TO_SEND);
    const bool routed = s->routing.active;
    if (routed) {
      const _mqClient_bufInfo_t &topic = m->parts[_MQCLIENT_PART_TOPIC];
      rc = _mqClient_sendRoutedMsg(s, iov, (int)count, (uint32_t)total, topic.buf_p, topic.size, m->msgFlags, flags,
                                   seqNumPos);
    } else {
      rc = _mqClient_doSend(&s->channel, (uint32_t)total, iov, (int)count, flags, seqNumPos);
    }
    if (rc == MQCLIENT_OK && !routed) {  // a routed copy is counted on its peer
      s->stats.directMsgsSent++;
      s->stats.directBytesSent += total;
    } else if (rc == MQCLIENT_FAIL) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Failure to send message in mqClient_session_send for session '%s', reason '%s'",
                   s->logName, mqClient_getLastErrorInfo()->errorStr);
    } else if (rc == MQCLIENT_NOT_READY) {
      s->stats.notReady++;
    }
    _mqClient_combineUpdateOpen(&s->channel);
  }
  // What was handed over meanwhile goes out before the mutex does. The
  // caller's own result stays the one it returns.
  if (writer) {
    const mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    _mqClient_combineWrite(&s->channel, true);
    _mqClient_error_restore(&saved);
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  return rc;
}

}  // namespace

mqClient_returnCode_t _mqClient_session_prepareMsgForSend(_mqClient_session_t *s, mqClient_msg_t *m,
                                                          char **seqNumPos_p) {
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  // A client-name change may rewrite the name meanwhile: the stamp takes a copy.
  char name[sizeof p.clientName] = "";
  if (p.sendSenderId) _mqClient_session_clientName(s, name, sizeof name);
  _mqClient_msgSendProps_t sp{p.sendTimestamp, p.sendSenderId, p.sendSequenceNumber, p.calculateMessageExpiration,
                              name, 0};
  return _mqClient_msg_prepareForSend(m, &sp, _mqClient_getTimeInUs() / 1000, seqNumPos_p);
}

namespace {

// sendMsg's work on a session the caller holds a reference to (`ref`) and
// a message it looked up: sendRequest sends under its own reference.
mqClient_returnCode_t sendHeld(const _mqClient_sessionRef &ref, mqClient_opaqueSession session, mqClient_msg_t *m,
                               mqClient_opaqueMsg msg) {
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_sendMsg", session);
    return MQCLIENT_FAIL;
  }
  if (m == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_session_sendMsg", msg);
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_session_sendMsg(%p, %p)", session, msg);
  char *seqPos = nullptr;
  if (_mqClient_session_prepareMsgForSend(s, m, &seqPos) != MQCLIENT_OK) return MQCLIENT_FAIL;
  return (mqClient_returnCode_t)sendDirect(s, m, seqPos);
}

}  // namespace

extern "C" mqClient_returnCode_t mqClient_session_sendMsg(mqClient_opaqueSession session, mqClient_opaqueMsg msg) {
  _mqClient_sessionRef ref(session);
  return sendHeld(ref, session, _mqClient_msg_lookup(msg), msg);
}

extern "C" mqClient_returnCode_t mqClient_session_sendRequest(mqClient_opaqueSession session, mqClient_opaqueMsg msg,
                                                              mqClient_opaqueMsg *reply_p, uint32_t timeoutMs) {
  if (reply_p != nullptr) *reply_p = nullptr;
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_sendRequest", session);
    return MQCLIENT_FAIL;
  }
  mqClient_msg_t *m = _mqClient_msg_lookup(msg);
  if (m == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_session_sendRequest", msg);
    return MQCLIENT_FAIL;
  }
  // A message without a reply-to gets the session's inbox; one that got it
  // from an earlier request gets it again when the inbox changed since (a
  // reconnect or a client-name change gives the session a new one), so a
  // message kept for the next request is answered where its sender is now.
  // A reply-to the caller set stays. One this session gave at its current
  // inbox (the stamp says so) is not read again.
  const uint32_t rtBits = m->intFlags & (_MQCLIENT_MSG_INT_REPLY_TO | _MQCLIENT_MSG_INT_SESSION_REPLY_TO);
  const uint64_t inbox = _mqClient_session_p2pTopicStamp(s);
  const bool stamped =
      rtBits == (_MQCLIENT_MSG_INT_REPLY_TO | _MQCLIENT_MSG_INT_SESSION_REPLY_TO) && m->replyToStamp == inbox;
  if (rtBits != _MQCLIENT_MSG_INT_REPLY_TO && !stamped) {
    mqClient_destination_t now{};
    const bool current = (rtBits & _MQCLIENT_MSG_INT_REPLY_TO) &&
                         mqClient_msg_getReplyTo(msg, &now, sizeof now) == MQCLIENT_OK && now.dest != nullptr &&
                         _mqClient_session_isReplyInbox(s, now.dest);
    if (!current) {
      // Replies come to a topic under the inbox, which the inbox
      // subscription "<inbox>/>" covers; the inbox topic alone it does not.
      const std::string replyTo = _mqClient_session_p2pTopic(s) + "/_";
      mqClient_destination_t d{MQCLIENT_TOPIC_DESTINATION, replyTo.c_str()};
      mqClient_returnCode_t rc = mqClient_msg_setReplyTo(msg, &d, sizeof d);
      if (rc != MQCLIENT_OK) return rc;
      m->intFlags |= _MQCLIENT_MSG_INT_SESSION_REPLY_TO;
    }
    m->replyToStamp = inbox;
  }
  if (timeoutMs == 0) {
    mqClient_returnCode_t rc = sendHeld(ref, session, m, msg);
    return rc == MQCLIENT_OK ? MQCLIENT_IN_PROGRESS : rc;
  }
  _mqClient_sessionShared_t *sh = s->shared_p;
  // The call-wide reference (ref) keeps a destroy waiting until this
  // request is done with the session, its slot and its wait.
  _MQCLIENT_MUTEX_LOCK(&sh->mutex);
  uint64_t expiry = _mqClient_condition_setTimeout(&sh->slotFreeCond, (int32_t)timeoutMs);
  mqClient_destination_t dest{};
  mqClient_msg_getDestination(msg, &dest, sizeof dest);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_session_sendRequest(topic='%s', timeout='%d' ) absExpTimeInUs=%lld",
               dest.dest ? dest.dest : "", (int)timeoutMs, (long long)expiry);
  int rc = MQCLIENT_OK;
  _mqClient_requestSlot_t *slot = nullptr;
  while (sh->slotsInUse >= sh->numSlots && rc == MQCLIENT_OK) {
    int w = _mqClient_condition_wait(&sh->slotFreeCond, expiry, "mqClient_session_sendRequest");
    if (w != 0) rc = w == 1 ? MQCLIENT_WOULD_BLOCK : w;
  }
  if (rc == MQCLIENT_OK) {
    ++sh->requestCounter;
    for (uint32_t i = 0; i < sh->numSlots; ++i)
      if (!sh->slots_p[i].inUse) {
        slot = &sh->slots_p[i];
        break;
      }
    if (slot == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Failed to find a sendReuest slot for session '%s'", s->logName);
      rc = MQCLIENT_FAIL;
    }
  }
  if (slot != nullptr) {
    slot->inUse = 1;
    snprintf(slot->correlation, sizeof slot->correlation, "#SOL%u", sh->requestCounter);
    if (mqClient_msg_setCorrelationId(msg, slot->correlation) != MQCLIENT_OK) {
      slot->inUse = 0;
      slot->correlation[0] = '\0';
      rc = MQCLIENT_FAIL;
      slot = nullptr;
    }
  }
  if (slot != nullptr) {
    ++sh->slotsInUse;
    slot->waiting = 1;
    slot->result = MQCLIENT_OK;
    slot->reply_p = nullptr;
    _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
    rc = sendHeld(ref, session, m, msg);
    _MQCLIENT_MUTEX_LOCK(&sh->mutex);
    if (rc != MQCLIENT_OK) {
      slot->waiting = 0;
    } else {
      uint64_t replyExpiry = _mqClient_condition_setTimeout(&slot->cond, (int32_t)timeoutMs);
      while (slot->waiting == 1 && rc == MQCLIENT_OK) {
        int w = _mqClient_condition_wait(&slot->cond, replyExpiry, "mqClient_session_sendRequest");
        if (w != 0) rc = w == 1 ? MQCLIENT_WOULD_BLOCK : w;
      }
      // Whoever cleared `waiting` settled the request: its result wins over
      // the wait's own (a destroy fails the slot and then tears down the
      // condition, so the wait may return an error of its own first).
      if (slot->waiting == 0) {
        if (slot->result != MQCLIENT_OK) {
          rc = slot->result;
          MQCLIENT_SET_ERROR(slot->failSubCode, MQCLIENT_LOG_INFO, "Session send request unblocked due to failure");
        } else {
          rc = MQCLIENT_OK;
          if (reply_p != nullptr)
            *reply_p = slot->reply_p != nullptr ? slot->reply_p->handle : nullptr;
          else if (slot->reply_p != nullptr)
            _mqClient_msg_freeWithHandle(slot->reply_p);
          slot->reply_p = nullptr;
        }
      }
      slot->waiting = 0;
    }
    // A reply that arrived after we stopped waiting is ours to free.
    if (slot->reply_p != nullptr) {
      _mqClient_msg_freeWithHandle(slot->reply_p);
      slot->reply_p = nullptr;
    }
    slot->correlation[0] = '\0';
    _mqClient_condition_releaseBlockedWaiters(&sh->slotFreeCond, "_mqClient_msg_sendRequest");
    slot->inUse = 0;
    --sh->slotsInUse;
  }
  if (rc == MQCLIENT_NOT_READY) {
    rc = MQCLIENT_INCOMPLETE;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "Session send request failed due to session failure");
  } else if (rc == MQCLIENT_WOULD_BLOCK) {
    rc = MQCLIENT_INCOMPLETE;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_INFO, "Session send request timed out");
  }
  _MQCLIENT_MUTEX_UNLOCK(&sh->mutex);
  return (mqClient_returnCode_t)rc;
}

extern "C" mqClient_returnCode_t mqClient_session_getP2PTopic(mqClient_opaqueSession session, char *buf, size_t size) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || buf == nullptr || size == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad session pointer '%p' in mqClient_session_getP2PTopic", session);
    return MQCLIENT_FAIL;
  }
  snprintf(buf, size, "%s", _mqClient_session_p2pTopic(s).c_str());
  return MQCLIENT_OK;
}

extern "C" int32_t mqClient_session_getState(mqClient_opaqueSession session) {
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  return s == nullptr ? -1 : s->state.load();
}
