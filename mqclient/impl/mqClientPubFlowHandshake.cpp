// The assured-delivery handshake and the control messages a publisher
// receives: the open-flow request that a connection sends between login
// and its subscriptions (resent on its timer), the router's answer to it
// (a new flow, a resumed one, or an unknown flow name), acknowledgements,
// close flow, and the answer to a handshake that the peer sends us.
// Context thread only.
#include <cstring>

#include "mqClientDmfAdCtl.h"
#include "mqClientDmfAdCtlParam.h"
#include "mqClientPubFlow.h"
#include "mqClientSessionInt.h"

namespace {

// Control message type 7: the router closes a publisher flow.
constexpr uint32_t kAdCloseFlow = 7;

// Declared ahead of its definition further down because _mqClient_pubAdHandshakeReceived calls it
// directly for a transacted publisher's flow.
int closeFlow(_mqClient_channel_t *ch, _mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p);

// Runs on each expiry of the repeating handshake timer. The timer carries the session's handle,
// not its address, so an expiry that finds no session behind the handle does nothing.
void handshakeTimerCallback(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "AD handshake response timer expired for session '%s', handshake attempt count = %d, limit = %d",
               s->logName, (int)s->adHandshakeAttempts, (int)s->shared_p->props.adHandshakeLimit);
  // The result can be dropped: once the attempts are used up, the send itself fails the channel
  // and stops this timer.
  _mqClient_sendAdHandshake(s);
}

// An unknown flow name under the disconnect action: the session ends
// once the parser is done with this input.
int disconnectAfterUnknownFlow(void *handle) {
  // The function was posted and runs later, so the session is looked up again from its handle and
  // may be gone by then.
  _mqClient_session_t *s = _mqClient_sessionLookup(handle);
  if (s == nullptr) return MQCLIENT_FAIL;
  // Copied before the disconnect and restored after it, so that an error raised during the
  // teardown does not replace the router's reason in the down event.
  mqClient_errorInfo_t why = s->gdDisconnectError;
  _mqClient_doSessionDisconnect(s);
  _mqClient_error_restore(&why);
  _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_DOWN_ERROR, (uint32_t)why.responseCode, why.errorStr, nullptr,
                             false);
  return 0;
}

// The router refused the handshake (or closed the flow during it): its
// response is the last error, and the channel reads and writes no more.
void refusedDuringHandshake(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p, const char *topic) {
  // The stored response becomes the thread's last error, and its subcode is what
  // _mqClient_session_rxAdCtrl tests next to tell an unknown flow name from other refusals.
  // Resending the handshake after this needs the read registration put back, as unknownFlow does.
  _mqClient_session_t *s = ch->session_p;
  char text[256];
  _mqClient_routerResponseText(p, text, topic);
  _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text, -1);
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s callback for session '%s', login state: respCode = %d, response string = '%s', %s",
               ch->name, s->logName, (int)p->responseCode, text, _mqClient_getSessionDescription(s));
  ch->transport_p->ops.unregisterForFdEvents(&s->owner, ch->transport_p, _MQCLIENT_FD_READ | _MQCLIENT_FD_WRITE);
}

// A count with the first and last id added. It compares nothing, so ids must be added in ascending
// order, which walking the window from firstUnacked gives. Adding 7, 8 and 9 leaves count 3, low
// 7, high 9.
struct CancelRange {
  uint32_t count = 0;
  uint64_t low = 0, high = 0;
  void add(uint64_t id) {
    if (count++ == 0) low = id;
    high = id;
  }
};

// The router no longer knows the flow's name.
int unknownFlow(_mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p) {
  // Settles the window by the configured action. Action 0 cancels every queued message and returns
  // -1; action 1 keeps the messages, forgets the flow and sends a new handshake, returning that
  // send's result. Another action, or a transacted publisher's flow, changes nothing and returns
  // 0.
  _mqClient_session_t *s = f->session_p;
  if (f->transactedSession_p != nullptr) return 0;
  int32_t action = s->shared_p->props.gdReconnectFailAction;
  if (action == 0) {
    CancelRange sent, unsent;
    // Correlation pointers of the cancelled messages, in id order: each
    // gets a rejection event so that the application knows what was lost.
    void *cancelled[256];
    uint32_t numCancelled = 0;
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    uint32_t i = f->firstUnacked;
    // The count bounds the walk because a full ring has no free slot to stop at. With windowSize 4
    // and firstUnacked 3, the slots are visited in the order 3, 0, 1, 2.
    for (uint32_t n = 0; n < f->windowSize; ++n) {
      _mqClient_pubMsgInfo_t &m = f->slots[i];
      if (m.stateInfo & _MQCLIENT_PUBSLOT_FREE) break;
      ((m.stateInfo & _MQCLIENT_PUBSLOT_WRITTEN) ? sent : unsent).add(m.msgId);
      // The pointer is saved while the slot is still occupied, since the rejection events are sent
      // only after the mutex is released.
      if (numCancelled < 256) cancelled[numCancelled++] = m.parts[_MQCLIENT_PART_CORRELATION_TAG].buf_p;
      mqClient_msg_t *copy = m.msgCopy_p;
      // The slot gives up its copy before the copy is freed, so a free slot never points at a
      // released message.
      m.msgCopy_p = nullptr;
      m.stateInfo = _MQCLIENT_PUBSLOT_FREE;
      if (copy != nullptr) _mqClient_msg_freeInternal(copy);
      i = i + 1 >= f->windowSize ? 0 : i + 1;
    }
    if (sent.count)
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "_mqClient_pubAdHandshakeReceived unknown flow: %u published messages (ID range %llu-%llu) sent but not acknowledged; cancelling all further delivery attempts for in-flight messages. Occurred on session '%s', %s",
                   sent.count, (unsigned long long)sent.low, (unsigned long long)sent.high, s->logName,
                   _mqClient_getSessionDescription(s));
    if (unsent.count)
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "_mqClient_pubAdHandshakeReceived unknown flow: %u published messages (ID range %llu-%llu) not sent; cancelling all further delivery attempts for in-flight messages. Occurred on session '%s', %s",
                   unsent.count, (unsigned long long)unsent.low, (unsigned long long)unsent.high, s->logName,
                   _mqClient_getSessionDescription(s));
    // Every slot is free now, so the ring can start again at slot 0.
    f->nextSlot = f->firstUnacked = f->curRetrySlot = 0;
    // The init state together with the empty name makes the next handshake ask for a new flow
    // instead of the one the router has lost.
    f->state = _MQCLIENT_PUBFLOW_INIT;
    f->flowName[0] = '\0';
    // The whole window has just become free, so senders waiting for room are woken while the mutex
    // still protects the new state.
    _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubAdHandshakeReceived");
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    f->wouldBlock = 0;
    // Sending an event may change the last error. A private copy is put back before each event, so
    // that all cancelled messages report the router's response.
    mqClient_errorInfo_t why = *mqClient_getLastErrorInfo();
    for (uint32_t k = 0; k < numCancelled; ++k) {
      _mqClient_error_restore(&why);
      _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR, (uint32_t)why.responseCode,
                                 why.errorStr, cancelled[k], false);
    }
    // Restored once more for the caller, which copies the last error into gdDisconnectError for
    // the later disconnect.
    _mqClient_error_restore(&why);
    return -1;
  }
  // The queued messages stay in their slots. The init state set here makes the answer to the new
  // handshake renumber them from the id the router then reports, and messages written before are
  // announced by the republish event.
  if (action == 1) {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    f->state = _MQCLIENT_PUBFLOW_INIT;
    f->flowName[0] = '\0';
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    // The attempt count is not reset, so this handshake counts towards the same limit as those
    // before it.
    int rc = _mqClient_sendAdHandshake(s);
    _mqClient_transport_t *t = s->channel.transport_p;
    // refusedDuringHandshake took the connection off both read and write events. Without reading
    // again, the answer to the new handshake would not be seen.
    if (t != nullptr) t->ops.registerForFdEvents(&s->owner, t, _MQCLIENT_FD_READ);
    return rc;
  }
  (void)p;
  return 0;
}

}  // namespace

// Does nothing when no timer is running, so callers need not check first.
void _mqClient_session_stopAdHandshakeTimer(_mqClient_session_t *s) {
  if (s->adHandshakeTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) _mqClient_stopTimer(s, &s->adHandshakeTimerId);
}

// The only place in these functions where the attempt count returns to 0. Resends by the timer
// call _mqClient_sendAdHandshake directly and keep counting.
int _mqClient_session_startAdHandshake(_mqClient_session_t *s) {
  s->adHandshakeAttempts = 0;
  return _mqClient_sendAdHandshake(s);
}

// Builds the open-flow request from the flow's present state, sends it and makes sure the resend
// timer runs. Returns 0 once the request is sent and the timer is running; when attempts run out,
// the send fails or the timer cannot start, it returns an error and sets or leaves the last error.
int _mqClient_sendAdHandshake(_mqClient_session_t *s) {
  _mqClient_pubFlow_t *f = s->pubFlow_p;
  // A session that never wrote an assured message opens a new flow on
  // each connection; one that did asks for its flow by name.
  if (!s->adMsgWritten) _mqClient_pubFlow_resetState(f);
  int32_t limit = s->shared_p->props.adHandshakeLimit;
  // The old count is compared, so exactly limit requests go out. With a limit of 3, the calls that
  // see 0, 1 and 2 send, and the fourth sees 3 and fails the channel.
  int32_t before = s->adHandshakeAttempts++;
  if (before >= limit) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "No response to AD handshake after %d attempts for session '%s', %s", (int)limit, s->logName,
                       _mqClient_getSessionDescription(s));
    // The channel is failed with the shared mutex held, as the Locked suffix of the call asks.
    _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
    _mqClient_channel_failLocked(&s->channel, "_mqClient_sendAdHandshake");
    _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
    // The timer repeats, so left running it would come back here and fail the channel again.
    _mqClient_session_stopAdHandshakeTimer(s);
    return -1;
  }
  _mqClient_dmfPubFlowState_t st;
  // Application threads queue messages and move these fields, so the request's view of the window
  // is gathered under one lock, which is released before the message is built and sent.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  st.isInit = f->state == _MQCLIENT_PUBFLOW_INIT;
  st.lastMsgIdSent = f->lastMsgIdSent;
  st.ackSlotPending = _mqClient_pubFlow_isWindowEmpty(f);  // nothing awaits acknowledgement
  // Read even when the window is empty, in which case it is the id the slot last held. It says
  // something about an unacknowledged message only when the flag above is false.
  st.ackSlotMsgId = _mqClient_pubFlow_getFirstUnAckedId(f);
  st.windowSize = f->windowSize;
  st.flowName = f->flowName;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  char buf[600];
  // Goes in as the buffer's capacity and comes back as the length of the built message, which is
  // what is sent.
  uint32_t len = sizeof buf;
  _mqClient_dmf_buildPubHandshake(buf, &len, &s->dmf, &st);
  int rc = _mqClient_sendControlMsg(&s->channel, buf, len);
  // A request that could not be sent gets no answer, so resending ends here and the caller
  // receives the send's own result.
  if (rc != MQCLIENT_OK) {
    _mqClient_session_stopAdHandshakeTimer(s);
    return rc;
  }
  // Started only with the first request. On a resend the repeating timer is still running, and
  // starting another would lose the id of the first.
  if (s->adHandshakeTimerId == MQCLIENT_CONTEXT_TIMER_ID_INVALID &&
      mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_REPEAT,
                                  (uint32_t)s->shared_p->props.adHandshakeTimeoutMs, handshakeTimerCallback, s->handle,
                                  &s->adHandshakeTimerId) != MQCLIENT_OK) {
    // Marks the timer as not running, so that a later stop skips it and a later handshake tries to
    // start it again.
    s->adHandshakeTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "_mqClient_sendAdHandshake for session '%s' could not start ad connect timer", s->logName);
    return -1;
  }
  return 0;
}

// Tries the session's own flow first, then the map filled by _mqClient_pubFlow_openFlow200_tr,
// which is how transacted publishers are found. Returns NULL when neither has the id.
_mqClient_pubFlow_t *_mqClient_session_findPubFlow(_mqClient_session_t *s, uint32_t flowId) {
  _mqClient_pubFlow_t *f = nullptr;
  if (s->pubFlow_p != nullptr && s->pubFlow_p->flowId == flowId) {
    f = s->pubFlow_p;
  } else {
    auto it = s->pubFlowsById.find(flowId);
    if (it != s->pubFlowsById.end()) f = it->second;
  }
  if (f != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "lookup found relFsm: :%p", (void *)f);
    return f;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "PublisherId not found! pubFlowId:%u", flowId);
  return nullptr;
}

// Sorts control messages by type and, for open-flow messages, by whether they are an answer or a
// request from the peer. Messages that are not meant for this state or flow are logged or dropped
// with 0, so they do not disturb the session.
int _mqClient_session_rxAdCtrl(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  bool response = (p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE) != 0;
  uint32_t type = p->adMsgType;
  if (type == (uint32_t)AdMsgType::PubFlowOpen) {
    if (!response) return _mqClient_pubFlow_onAdHandshakeMsg(ch, p);
    if (p->rxFlags & _MQCLIENT_RX_FLAG_TX_SESSION_ID) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s': no transacted session for an open-flow answer",
                   ch->name, s->logName);
      return 0;
    }
    // Any open-flow answer for the session ends the resending, even one that turns out to be an
    // extra.
    _mqClient_session_stopAdHandshakeTimer(s);
    // Two answers can arrive when a request was resent just before the first answer came. The
    // second finds the channel past the handshake state and is dropped, so the window is not
    // numbered a second time.
    if (ch->state != _MQCLIENT_CHANNEL_STATE_AD_HANDSHAKE) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' received an extra AD handshake on %s, session state = %s",
                   s->logName, ch->name, _mqClient_sessionStateText(s->state.load()));
      return 0;
    }
    if (p->responseCode == 200) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "AD handshake response from router for '%s' on %s, last MsgId Acked = %lld, window size = %u",
                   s->logName, ch->name,
                   (long long)((p->rxFlags & _MQCLIENT_RX_FLAG_LAST_ACKED) ? p->lastMsgIdAcked : 0),
                   (p->rxFlags & _MQCLIENT_RX_FLAG_WINDOW_SIZE) ? p->windowSize : 4294967295u);
      int rc = _mqClient_pubAdHandshakeReceived(s->pubFlow_p, p);
      // On failure the channel stays in the handshake state and the subscriptions are not started.
      if (rc != 0) return rc;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS", s->logName,
                   ch->name);
      ch->state = _MQCLIENT_CHANNEL_STATE_ADD_SUBSCRIPTIONS;
      return _mqClient_updateSessionState(s);
    }
    // This must come first, because it stores the error whose subcode decides the next step.
    refusedDuringHandshake(ch, p, _mqClient_msgTopic(p->rxMsg_p));
    if (mqClient_getLastErrorInfo()->subCode != MQCLIENT_SUBCODE_UNKNOWN_FLOW_NAME) return -1;
    // The message type and the stored subcode lead this call to unknownFlow, which cancels or
    // keeps the window. Only action 1 uses the result.
    int rc = _mqClient_pubAdHandshakeReceived(s->pubFlow_p, p);
    switch (s->shared_p->props.gdReconnectFailAction) {
      case 1:
        return rc;
      case 0:
        // The teardown resets the parser, which is still working on this
        // input: it runs once the parser is done, and reads nothing more.
        s->gdDisconnectError = *mqClient_getLastErrorInfo();
        // By now unknownFlow has emptied the window and sent the rejection events; the posted
        // function still has to disconnect and raise the down event with the saved error.
        _mqClient_session_postFunc(s, disconnectAfterUnknownFlow, false, "_mqClient_pubAdHandshakeReceived", true);
        return 0;
      // unknownFlow did nothing for such a value, so the queued messages are still in the window
      // when the error is returned.
      default:
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                           "_mqClient_pubAdHandshakeReceived saw error on flow with invalid _MQCLIENT_GD_RECONNECT_FAIL_ACTION (%d) for in-flight messages. Occurred on session '%s', %s",
                           (int)s->shared_p->props.gdReconnectFailAction, s->logName,
                           _mqClient_getSessionDescription(s));
        return -1;
    }
  }
  if (type == (uint32_t)AdMsgType::ClientAck || type == kAdCloseFlow) {
    // Without a flow id there is no telling which publisher is meant, so the message is dropped.
    if (!(p->rxFlags & _MQCLIENT_RX_FLAG_FLOW_ID)) return 0;
    _mqClient_pubFlow_t *f = _mqClient_session_findPubFlow(s, p->flowId);
    if (f == nullptr) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Publisher flowId %u not found for session '%s'.", p->flowId, s->logName);
      return 0;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Client ack or CloseFlow (%d)", (int)type);
    // Despite its name, the function also takes acknowledgements and close-flow messages and sorts
    // them by type again.
    return _mqClient_pubAdHandshakeReceived(f, p);
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s callback for session '%s': ignoring assured-delivery control message type %u",
               ch->name, s->logName, type);
  return 0;
}

namespace {

// Gives the occupied slots, from firstUnacked on, the ids that follow
// `base` (mutex held); counts those written before and those never written.
void renumberWindow(_mqClient_pubFlow_t *f, uint64_t base, uint32_t *written, uint32_t *fresh) {
  // Example: with a base of 100 and three occupied slots, they become 101, 102 and 103, and the
  // next queued message takes 104. With an empty window both fields stay at the base.
  f->lastMsgIdSent = f->lastMsgIdTransmitted = base;
  uint32_t i = f->firstUnacked;
  for (uint32_t n = 0; n < f->windowSize; ++n) {
    _mqClient_pubMsgInfo_t &m = f->slots[i];
    if (m.stateInfo & _MQCLIENT_PUBSLOT_FREE) break;
    m.msgId = ++f->lastMsgIdSent;
    f->lastMsgIdTransmitted = f->lastMsgIdSent;
    // Adds to the caller's counters without clearing them, so they must start at 0.
    ++*((m.stateInfo & _MQCLIENT_PUBSLOT_WRITTEN) ? written : fresh);
    i = i + 1 >= f->windowSize ? 0 : i + 1;
  }
}

// True when the window holds messages and none has been written yet
// (mutex held): the router has seen none of them.
bool onlyUnwritten(const _mqClient_pubFlow_t *f) {
  // An empty window counts as false, since there is nothing to renumber.
  if (_mqClient_pubFlow_isWindowEmpty(f)) return false;
  for (uint32_t i = f->firstUnacked, n = 0; n < f->windowSize; ++n, i = i + 1 >= f->windowSize ? 0 : i + 1) {
    const _mqClient_pubMsgInfo_t &m = f->slots[i];
    if (m.stateInfo & _MQCLIENT_PUBSLOT_FREE) break;
    if (m.stateInfo & _MQCLIENT_PUBSLOT_WRITTEN) return false;
  }
  return true;
}

// A transacted publisher opened under versions 2 and 3: the router's
// acknowledged id is where the flow stands, and where it numbers on from
// when nothing of a transaction is in it (a transaction rolled back while
// the connection was down leaves it there). Messages queued before this
// answer that the router has not seen are numbered on from there too: the
// flow's own ids may lag the router's after such a rollback, and a reused
// id would be taken for a duplicate of a rolled-back message.
int openFlow200TrV3(_mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p) {
  _mqClient_pubFlow_openFlow200_tr(f, p);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // A smaller window applies to an empty ring only: the slots in use keep
  // their places.
  if ((p->rxFlags & _MQCLIENT_RX_FLAG_WINDOW_SIZE) && p->windowSize > 0 && p->windowSize <= f->windowSize &&
      _mqClient_pubFlow_isWindowEmpty(f)) {
    // A size of 0 or one above the present window leaves the ring unchanged here, whereas
    // _mqClient_pubAdHandshake_pubPart_200 takes the first as no support and the second as an
    // error.
    f->windowSize = p->windowSize;
    // The old positions may lie outside the smaller ring: going from 50 slots to 10 with nextSlot
    // at 30 would index past the end of the window.
    f->firstUnacked = f->nextSlot = f->curRetrySlot = 0;
  }
  if (p->rxFlags & _MQCLIENT_RX_FLAG_LAST_ACKED) {
    f->lastMsgIdAcked = p->lastMsgIdAcked;
    // With nothing sent in the transaction, numbering continues straight from the router's id: if
    // it reports 40, the next message is 41.
    if (f->numMsgSent == 0) {
      f->lastMsgIdSent = f->lastMsgIdTransmitted = p->lastMsgIdAcked;
    } else if (onlyUnwritten(f)) {
      uint32_t written = 0, fresh = 0;
      // If the flow had queued ids 5 and 6 and the router reports 9, they become 10 and 11. A
      // window with even one written message keeps its ids, because the router may already have
      // seen them.
      renumberWindow(f, p->lastMsgIdAcked, &written, &fresh);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted publisher numbers its %u unsent messages on from %llu.",
                   (unsigned)fresh, (unsigned long long)p->lastMsgIdAcked);
    }
  }
  // The window size or numbering may have changed, so waiting senders are woken to look at the
  // window again.
  _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubFlow_openFlow200_tr");
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return 0;
}

}  // namespace

// Takes every control message for one flow, whether the session's own or a transacted publisher's:
// close flow, acknowledgement, and the answer to an open-flow request. Other types, and refusals
// other than an unknown flow name, return 0 with the flow unchanged.
int _mqClient_pubAdHandshakeReceived(_mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = f->session_p;
  uint32_t type = p->adMsgType;
  if (type == kAdCloseFlow) {
    if (f->transactedSession_p == nullptr) return _mqClient_pubFlow_onCloseFlow(&s->channel, p);
    // Versions 2 and 3 leave a transacted publisher's flow to its
    // transaction. Under version 4 the router no longer takes what the
    // transaction published: the flow closes and the transaction can only
    // roll back.
    if (s->dmf.adCtrlVersion <= 3) return 0;
    // closeFlow locks the flow's mutex itself, so the rollback mark is set under a separate lock
    // afterwards. It is set whatever closeFlow returns.
    int rc = closeFlow(&s->channel, f, p);
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Marking flow rollbackOnly (flow closed.)");
    _mqClient_pubFlow_setRollbackOnly(f);
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return rc;
  }
  if (type == (uint32_t)AdMsgType::ClientAck) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "ClientAck.");
    if (!(p->rxFlags & _MQCLIENT_RX_FLAG_LAST_ACKED)) return 0;
    bool rr = (p->rxFlags & _MQCLIENT_RX_FLAG_RETRANSMIT) != 0;
    char text[256];
    // An acknowledgement that is not a response counts as success whatever its code field holds. A
    // response with another code is a rejection, and its text also gets the topic of the message.
    if (p->responseCode == 200 || !(p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE)) {
      _mqClient_routerResponseText(p, text, nullptr);
      // A map entry is filed under the id the flow had when it was stored, so the flow's present
      // id is compared before the acknowledgement is applied.
      if (p->flowId == f->flowId) _mqClient_pubMsgAck(f, p->lastMsgIdAcked, 200, text, rr);
    } else {
      _mqClient_routerResponseText(p, text, _mqClient_msgTopic(p->rxMsg_p));
      if (p->flowId == f->flowId) _mqClient_pubMsgAck(f, p->lastMsgIdAcked, p->responseCode, text, rr);
    }
    return 0;
  }
  if (type != (uint32_t)AdMsgType::PubFlowOpen) return 0;
  if (p->responseCode == 200 && f->transactedSession_p != nullptr && s->dmf.adCtrlVersion <= 3)
    return openFlow200TrV3(f, p);
  if (p->responseCode == 200) return _mqClient_pubAdHandshake_pubPart_200(f, p, s->channel.name);
  // Relies on the caller having stored the router's response as the last error first. For a
  // transacted publisher, unknownFlow returns 0 at once.
  if (mqClient_getLastErrorInfo()->subCode == MQCLIENT_SUBCODE_UNKNOWN_FLOW_NAME) return unknownFlow(f, p);
  return 0;
}

// Records what a successful answer says about the flow and files the flow by id, so later
// acknowledgements can find it. Despite the suffix it also serves the session's own flow, through
// _mqClient_pubAdHandshake_pubPart_200.
void _mqClient_pubFlow_openFlow200_tr(_mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = f->session_p;
  f->publisherId = (p->rxFlags & _MQCLIENT_RX_FLAG_PUBLISHER_ID) ? (int64_t)p->publisherId : -1;
  // An answer without a name leaves the known name in place for the next reconnect.
  if (p->flowName[0] != '\0') _mqClient_formatCut(f->flowName, sizeof f->flowName, "%s", p->flowName);
  if (!(p->rxFlags & _MQCLIENT_RX_FLAG_FLOW_ID)) return;
  f->flowId = p->flowId;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "saving flowId %d in pubFlowsById.", (int)f->flowId);
  auto it = s->pubFlowsById.find(f->flowId);
  if (it != s->pubFlowsById.end()) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Found PublisherFlowId %u as an existing index (relfsm pointer '%p') when attempting to insert into pubFlowsById in _mqClient_pubFlow_openFlow200_tr",
                 f->flowId, (void *)it->second);
    // emplace does not replace an existing key, so the old entry has to go first or the id would
    // keep leading to the earlier pointer.
    s->pubFlowsById.erase(it);
  }
  try {
    s->pubFlowsById.emplace(f->flowId, f);
  } catch (const std::bad_alloc &) {
    // The session's own flow can still be found without a map entry, because the lookup tries
    // pubFlow_p first.
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not insert into pubFlowsById in _mqClient_pubFlow_openFlow200_tr");
  }
}

// Applies a successful answer in a fixed order: identity, window size, the router's last received
// and acknowledged ids, then numbering. The flow ends unbound at best; writing waits for
// _mqClient_pubFlow_AdHandshakeComplete. Returns -1 only when the window size cannot be accepted.
int _mqClient_pubAdHandshake_pubPart_200(_mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p, const char *channelName) {
  _mqClient_session_t *s = f->session_p;
  _mqClient_pubFlow_openFlow200_tr(f, p);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  if (p->rxFlags & _MQCLIENT_RX_FLAG_WINDOW_SIZE) {
    uint32_t w = p->windowSize;
    // The router may shrink the window but not enlarge it: with a window of 50, an answer of 60 is
    // a protocol error.
    if (w > f->windowSize) {
      if (f->state != _MQCLIENT_PUBFLOW_INIT) f->state = _MQCLIENT_PUBFLOW_UNBOUND;
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                         "%s callback for session '%s': Handshake from router attempted illegal window size negotiation, %s",
                         channelName, s->logName, _mqClient_getSessionDescription(s));
      return -1;
    }
    // A window of 0 means the router offers no assured publishing. That is not a failure: 0 is
    // returned and the session goes on to its subscriptions, while waiting senders are woken.
    if (w == 0) {
      f->state = _MQCLIENT_PUBFLOW_NOT_SUPPORTED;
      _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubAdHandshake_pubPart_200");
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      return 0;
    }
    // Without this property a smaller answer is ignored and the flow keeps its own window.
    if (w < f->windowSize && s->shared_p->props.adPubRouterWindowedAck) {
      // Queued messages are not moved to other slots, so a first or next slot at or beyond the new
      // size is refused. With firstUnacked 12 and nextSlot 15, a new size of 10 fails, while 20 is
      // accepted.
      if (!_mqClient_pubFlow_isWindowEmpty(f) && (f->firstUnacked >= w || f->nextSlot >= w)) {
        _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                           "%s callback for session '%s': Handshake from router negotiated smaller window on reconnect, %s",
                           channelName, s->logName, _mqClient_getSessionDescription(s));
        return -1;
      }
      // An empty window starts again at slot 0 of the smaller ring.
      if (_mqClient_pubFlow_isWindowEmpty(f)) f->firstUnacked = f->nextSlot = f->curRetrySlot = 0;
      f->windowSize = w;
    }
  }
  if (p->rxFlags & _MQCLIENT_RX_FLAG_LAST_RCVD) {
    f->adLastMsgIdReceived = p->lastMsgIdRcvd;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Open Flow Response has adLastMsgIdReceived: %lld", (long long)p->lastMsgIdRcvd);
  } else {
    // 0 stands for nothing reported, and _mqClient_pubFlow_AdHandshakeComplete then rewrites from
    // the oldest message.
    f->adLastMsgIdReceived = 0;
  }
  // Without an acknowledged id there is no base to number from, so the steps below are skipped and
  // the state stays as it is.
  if (!(p->rxFlags & _MQCLIENT_RX_FLAG_LAST_ACKED)) {
    f->adLastMsgIdAcked = 0;
    _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubAdHandshake_pubPart_200");
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return 0;
  }
  f->adLastMsgIdAcked = p->lastMsgIdAcked;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Open Flow Response has adLastMsgIdAcked: %lld", (long long)p->lastMsgIdAcked);
  if (f->state == _MQCLIENT_PUBFLOW_NOT_SUPPORTED) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Flow reset (AD wasn't supported before.)");
    f->state = _MQCLIENT_PUBFLOW_INIT;
    f->flowName[0] = '\0';
  }
  if (f->transactedSession_p != nullptr) {
    if (f->lastMsgIdSent == 0 && f->lastMsgIdTransmitted == 0)
      f->lastMsgIdSent = f->lastMsgIdTransmitted = f->adLastMsgIdAcked;
    // A resumed transacted publisher: what the router acknowledged while
    // the connection was away (its acknowledgement lost with it) leaves
    // the window now, not after a retransmission the router only counts
    // as duplicates. The transacted session's mutex is held here; an
    // unbound flow is not retransmitting, so the acknowledgement runs none
    // of the hooks that take it.
    if (f->state == _MQCLIENT_PUBFLOW_UNBOUND && s->dmf.adCtrlVersion > 3) {
      // Copied so that the mutex can be released around _mqClient_pubMsgAck, which is also called
      // unlocked after the handshake. The state is read again once the mutex is retaken.
      uint64_t acked = f->adLastMsgIdAcked;
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "calling _mqClient_pubMsgAck for transacted publisher.");
      _mqClient_pubMsgAck(f, acked, 200, "Open Flow Response adLastMsgIdAcked", false);
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
    }
  }
  bool renumberedWritten = false;
  uint32_t republished = 0, fresh = 0;
  // Only a new flow is renumbered; a resumed one is already unbound and keeps the ids the router
  // knows. If slots held 20, written, and 21, unwritten, and a new flow reports 0, they become 1
  // and 2, with one counted as republished and one as fresh.
  if (f->state == _MQCLIENT_PUBFLOW_INIT) {
    if (s->dmf.adCtrlVersion > 3) f->lastMsgIdAcked = f->adLastMsgIdAcked;
    renumberWindow(f, f->adLastMsgIdAcked, &republished, &fresh);
    f->state = _MQCLIENT_PUBFLOW_UNBOUND;
    // Messages written earlier go out a second time under a new id, so the application is told.
    // Messages never written need no notice.
    renumberedWritten = republished > 0;
  }
  _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubAdHandshake_pubPart_200");
  // Copied under the mutex, because the event is built and sent after the release.
  uint32_t flowId = f->flowId;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  if (renumberedWritten) {
    char info[200];
    snprintf(info, sizeof info,
             "Unknown Publisher %d recovered: republished %d messages sent but not acknowledged; published %d messages not previously sent. All messages renumbered and resent",
             (int)flowId, (int)republished, (int)fresh);
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES, 0, info, nullptr, false);
  }
  return 0;
}

// Starts transmission after the open-flow answer: first drops what the router has acknowledged,
// then either opens the flow for direct writes or rewrites what is left, beginning after the last
// id the router received where that is possible.
int _mqClient_pubFlow_AdHandshakeComplete(_mqClient_pubFlow_t *f) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_AdHandshakeComplete called. relFsm state: %d", (int)f->state);
  if (f->state == _MQCLIENT_PUBFLOW_NOT_SUPPORTED || f->slots == nullptr) return 0;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // An unbound flow takes a transmitting state before the acknowledgement below is processed; the
  // final state is set once it is known what remains.
  if (f->state == _MQCLIENT_PUBFLOW_UNBOUND)
    f->state = _mqClient_pubFlow_isWindowEmpty(f) ? _MQCLIENT_PUBFLOW_DATA_XFER : _MQCLIENT_PUBFLOW_FLOW_CONTROLLED;
  bool empty = _mqClient_pubFlow_isWindowEmpty(f);
  // Example for an empty window: if the last id sent is 10 and the router reports 12, the next
  // message becomes 13; if it is 15, it stays and the next is 16. 0 means no id was reported.
  uint64_t acked = f->adLastMsgIdAcked;
  // Only ever forward: the window may have emptied after the open-flow
  // answer, by acknowledgements of ids above the one it reported, and an
  // id the router already has, given to a new message, would be taken for
  // a duplicate and the message acknowledged and dropped.
  if (acked != 0 && empty && acked > f->lastMsgIdSent) f->lastMsgIdSent = acked;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  // Passed on like an ordinary acknowledgement before anything is rewritten, so messages the
  // router already has are not sent again.
  if (acked != 0 && !empty) _mqClient_pubMsgAck(f, acked, 200, "OK", false);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Handshake complete relFsmState = %s, firstUnAcked(%d,%lld), curRetrySlot(%d,%lld),  next(%d,%lld)",
               _mqClient_pubFlow_stateText(f->state), (int)f->firstUnacked,
               (long long)f->slots[f->firstUnacked].msgId, (int)f->curRetrySlot,
               (long long)f->slots[f->curRetrySlot].msgId, (int)f->nextSlot, (long long)f->slots[f->nextSlot].msgId);
  // Tested afresh, because the acknowledgement just handled may have emptied the window.
  if (_mqClient_pubFlow_isWindowEmpty(f)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Nothing unacked, carry on transmitting.");
    f->state = _MQCLIENT_PUBFLOW_DATA_XFER;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Flush unsent stuff.");
  f->state = _MQCLIENT_PUBFLOW_FLOW_CONTROLLED;
  // The oldest message is the starting point, and it stays so if the search below finds no better
  // one.
  f->curRetrySlot = f->firstUnacked;
  // Messages received but not yet acknowledged stay in the window without being rewritten. With
  // ids 11 to 15 waiting and 13 received, writing starts at 14, while 11 to 13 still await their
  // acknowledgement.
  uint64_t rcvd = f->adLastMsgIdReceived;
  if (rcvd != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_fastForward_curRetrySlot called. msgId:  %lld curRetrySlot: %d, cur msgId: %lld ",
                 (long long)rcvd, (int)f->curRetrySlot, (long long)f->slots[f->curRetrySlot].msgId);
    // The oldest waiting message is the first one the router lacks, so the start is already right.
    if (f->slots[f->curRetrySlot].msgId == rcvd + 1) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Nothing to do, curRetrySlot msgId already %lld", (long long)(rcvd + 1));
    } else {
      uint32_t i = f->curRetrySlot;
      bool reachedEnd = false;
      for (uint32_t n = 0; n < f->windowSize; ++n) {
        const _mqClient_pubMsgInfo_t &m = f->slots[i];
        if ((m.stateInfo & _MQCLIENT_PUBSLOT_FREE) || m.msgId > rcvd) break;
        i = i + 1 >= f->windowSize ? 0 : i + 1;
        // In a full ring nextSlot equals firstUnacked and that slot is occupied, so the free bit
        // cannot show that the walk has passed the last message. This flag does.
        if (i == f->nextSlot) {
          reachedEnd = true;
          break;
        }
      }
      const _mqClient_pubMsgInfo_t &m = f->slots[i];
      // The router has received everything queued, so there is no later slot to start from. The
      // start stays at the oldest message: with ids 11 to 13 and 13 received, rewriting begins at
      // 11.
      if (reachedEnd || (m.stateInfo & _MQCLIENT_PUBSLOT_FREE)) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Keeping curRetrySlot %d instead of %d where msgId is %lld and stateInfo is 0x%X",
                     (int)f->curRetrySlot, (int)i, (long long)m.msgId, m.stateInfo);
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Moving curRetrySlot from %d to  %d where msgId is %lld and stateInfo is 0x%X",
                     (int)f->curRetrySlot, (int)i, (long long)m.msgId, m.stateInfo);
        f->curRetrySlot = i;
      }
    }
  }
  // Writes from curRetrySlot under the mutex already held. The result is not needed, as the timer
  // below is started whether or not everything was written.
  _mqClient_pubFlow_redeliverMessages(f);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "redeliverMessages finished, relFsmState = %s, firstUnAcked(%d,%lld), curRetrySlot(%d,%lld),  next(%d,%lld)",
               _mqClient_pubFlow_stateText(f->state), (int)f->firstUnacked,
               (long long)f->slots[f->firstUnacked].msgId, (int)f->curRetrySlot,
               (long long)f->slots[f->curRetrySlot].msgId, (int)f->nextSlot, (long long)f->slots[f->nextSlot].msgId);
  // Messages are still waiting in the window, so their acknowledgement is timed from here.
  _mqClient_pubFlow_startAckTimer(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return 0;
}

// Entry for the session's own flow; transacted publishers reach closeFlow with their own flow
// instead.
int _mqClient_pubFlow_onCloseFlow(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  return closeFlow(ch, ch->session_p->pubFlow_p, p);
}

namespace {

// The router closed flow f (the session's own, or a transacted
// publisher's). Only the session's own flow takes the session's assured
// delivery down with it.
int closeFlow(_mqClient_channel_t *ch, _mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  _mqClient_session_stopAdHandshakeTimer(s);
  // A close message without the response flag has no effect beyond stopping the handshake timer.
  if (!(p->rxFlags & _MQCLIENT_RX_FLAG_RESPONSE)) return 0;
  // During the handshake a close counts as a refusal of the open-flow request: the router's
  // response becomes the last error, -1 is returned, and the flow's state is left alone.
  if (ch->state == _MQCLIENT_CHANNEL_STATE_AD_HANDSHAKE) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' received a closeFlow during hanshake on %s, session state = %s",
                 s->logName, ch->name, _mqClient_sessionStateText(s->state.load()));
    refusedDuringHandshake(ch, p, nullptr);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AD closeFlow response from router for '%s' on %s, last MsgId Acked = %lld ",
               s->logName, ch->name,
               (long long)((p->rxFlags & _MQCLIENT_RX_FLAG_LAST_ACKED) ? p->lastMsgIdAcked : 0));
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session '%s' %s disconnected", s->logName, ch->name);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Stopped under the mutex, together with the state change, so that no retransmission is timed
  // for a closed flow. Messages in the window keep their slots.
  if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) _mqClient_stopTimer(s, &f->ackTimerId);
  f->state = _MQCLIENT_PUBFLOW_NOT_SUPPORTED;
  // Senders blocked for room are woken to see the new state, instead of waiting on
  // acknowledgements for a closed flow.
  _mqClient_condition_releaseBlockedWaiters(&f->cond, "AD closeFlow");
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  // A transacted publisher's close affects only its transaction, so the application gets no
  // session event for it.
  if (f->transactedSession_p == nullptr)
    _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN, 0, "AD Failed on Router", nullptr,
                               false);
  return 0;
}

}  // namespace

// Answers a handshake request from the peer on the channel it came in on. The request's
// correlation tag is handed back when it had one, so that the peer can match the answer, and the
// window is given as 0 when the session has no publisher flow.
int _mqClient_pubFlow_onAdHandshakeMsg(_mqClient_channel_t *ch, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = ch->session_p;
  char buf[8192];
  uint32_t len = sizeof buf;
  bool hasTag = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  _mqClient_dmf_buildAdHandshakeResponse(buf, &len, &s->dmf, hasTag, p->correlationTag,
                                         s->pubFlow_p != nullptr ? s->pubFlow_p->windowSize : 0);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s received AD HANDSHAKE message for session '%s'", ch->name, s->logName);
  return _mqClient_sendControlMsg(ch, buf, len);
}
