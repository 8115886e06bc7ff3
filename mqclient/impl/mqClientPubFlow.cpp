// The publisher flow's window: queueing, acknowledgement and rejection,
// the acknowledgement timer, retransmission and the session events the
// flow receives. See mqClientPubFlow.h for the window's encoding.
#include "mqClientPubFlow.h"

#include <atomic>
#include <cstring>
#include <new>

#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

// Steps round the ring: with windowSize 4, slot 2 is followed by 3 and slot 3 by 0.
uint32_t nextIdx(const _mqClient_pubFlow_t *f, uint32_t i) { return i + 1 >= f->windowSize ? 0 : i + 1; }

// Occupancy is decided by this bit alone. A stateInfo of 0 means a message is queued but not yet
// written, so zeroed memory does not count as free.
bool isFree(const _mqClient_pubMsgInfo_t &m) { return (m.stateInfo & _MQCLIENT_PUBSLOT_FREE) != 0; }

// A flow without a transacted session reports its outcomes as session events; one with a
// transacted session leaves them to that session's hooks.
bool ownFlow(const _mqClient_pubFlow_t *f) { return f->transactedSession_p == nullptr; }

// Selects between the two retransmission schemes. Version 4 paces rewrites with remainingWindow
// and tracks where a retransmission began and ends; lower versions simply rewrite from the retry
// slot onwards.
bool version4(const _mqClient_pubFlow_t *f) { return f->session_p->dmf.adCtrlVersion > 3; }

_mqClient_transactedSession_t *txOf(const _mqClient_pubFlow_t *f) {
  return static_cast<_mqClient_transactedSession_t *>(f->transactedSession_p);
}

// What an acknowledgement did, for the transacted session's hooks.
#define ACK_REDELIVERED_ALL 0x1u  // the window was written up to nextSlot
#define ACK_RETRANSMIT_DONE 0x4u  // a version-4 retransmission ended

// The copy pointer is cleared before the slot is marked free, with a fence between, so a slot seen
// as free no longer refers to the old copy. Assigning the state outright also drops the written
// bit, which would otherwise make the next message look like a resend.
void freeSlot(_mqClient_pubMsgInfo_t &m) {
  mqClient_msg_t *copy = m.msgCopy_p;
  m.msgCopy_p = nullptr;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  m.stateInfo = _MQCLIENT_PUBSLOT_FREE;
  if (copy != nullptr) _mqClient_msg_freeInternal(copy);
}

// One outcome the flow reports after its mutex is released: an event
// callback may publish again, and the mutex is not recursive.
struct PendingEvent {
  mqClient_sessionEvent_t event;
  uint32_t code;
  void *correlation;
};

// The last error is reset to OK first, so the callback does not run with a subcode left by an
// earlier failure. Call it with the flow mutex released, because the callback may publish.
void raiseAck(_mqClient_session_t *s, void *correlation) {
  _mqClient_error_setSubCode(MQCLIENT_SUBCODE_OK, "OK");
  _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT, 0, "", correlation, false);
}

_mqClient_dmfPubFlowInfo_t encoderInfo(const _mqClient_pubFlow_t *f) {
  return {f->defaultPriority, f->flowId, f->publisherId};
}

// Encodes the slot's message with flags and writes it on the session's
// data channel: the write's result, or the encoder's failure (*encodeFailed).
int writeSlot(_mqClient_pubFlow_t *f, _mqClient_pubMsgInfo_t &m, uint32_t flags, bool *encodeFailed) {
  // Runs with the flow mutex held and takes the session's shared mutex further down. That fixes
  // the lock order as flow first, session second; code holding the session mutex must not take the
  // flow mutex.
  _mqClient_session_t *s = f->session_p;
  char header[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
  _mqClient_ioVector_t vectors[_MQCLIENT_MSG_NUM_PARTS + 4];
  uint32_t count = 0;
  char *cursor = header;
  uint64_t total = 0;
  _mqClient_dmfPubFlowInfo_t info = encoderInfo(f);
  *encodeFailed = false;
  int rc = _mqClient_dmf_encodeMsgHeader(&s->dmf, m.parts, m.numParts, flags, m.msgId, m.msgCopy_p, vectors, &count,
                                         &cursor, &total, &info);
  if (rc != 0) {
    *encodeFailed = true;
    return rc;
  }
  struct iovec iov[_MQCLIENT_MSG_NUM_PARTS + 4];
  for (uint32_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void *>(vectors[i].base_p);
    iov[i].iov_len = vectors[i].len;
  }
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  rc = _mqClient_doSendCountBlocked(&s->channel, (uint32_t)total, iov, (int)count, 0, nullptr);
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  // The written bit is set only after a complete success. A message the socket refused therefore
  // goes out later without the resend flag and is counted in msgsWritten, while a second
  // successful write is counted in msgsRewritten.
  if (rc == MQCLIENT_OK) {
    bool rewrite = (m.stateInfo & _MQCLIENT_PUBSLOT_WRITTEN) != 0;
    m.stateInfo |= _MQCLIENT_PUBSLOT_WRITTEN;
    (rewrite ? f->msgsRewritten : f->msgsWritten)++;
    f->bytesWritten += total;
    s->adMsgWritten = true;
  }
  return rc;
}

// Leaves retransmission but keeps the flow-control half of the state, since a blocked socket is
// still blocked. Clearing the window and both ids stops leftovers from influencing the next
// retransmission.
void retransmitExitV4(_mqClient_pubFlow_t *f) {
  f->state = f->state == _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED ? _MQCLIENT_PUBFLOW_FLOW_CONTROLLED
                                                                      : _MQCLIENT_PUBFLOW_DATA_XFER;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_retransmitExit_v4: remainingWindow was %u", f->remainingWindow);
  f->remainingWindow = 0;
  f->enterRetransmitId = f->exitRetransmitId = 0;
}

// 1 once every queued message is written, as in version 4: a transacted
// commit held until the socket took the last one is sent on that answer
// (no other event would ever send it under these versions).
int redeliverV3(_mqClient_pubFlow_t *f) {
  // Writes from curRetrySlot up to nextSlot with the flow mutex held. On any early return the
  // retry slot still points at the message that did not go out, so the next call resumes there.
  _mqClient_session_t *s = f->session_p;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v3 called.");
  _mqClient_pubFlow_startAckTimer(f);
  // Equal indexes alone do not mean the flow has caught up. With a window of 4 completely full,
  // nextSlot has wrapped to the oldest message and both indexes can be 0, so the slot must also be
  // free.
  if (isFree(f->slots[f->curRetrySlot]) && f->curRetrySlot == f->nextSlot) {
    f->state = _MQCLIENT_PUBFLOW_DATA_XFER;
    return 1;
  }
  // The bound of one pass over the ring ends the loop even if the retry slot never meets nextSlot.
  for (uint32_t n = 0; n < f->windowSize; ++n) {
    _mqClient_pubMsgInfo_t &m = f->slots[f->curRetrySlot];
    if (isFree(m)) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_pubFlow_redeliverMessages, slot %d empty on session '%s' - suspect acknowledgement outside acknowledgement timer",
                   (int)f->curRetrySlot, s->logName);
    } else {
      bool written = (m.stateInfo & _MQCLIENT_PUBSLOT_WRITTEN) != 0;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_pubFlow_redeliverMessages, msgId = %lld, from slot %d ('%s previously sent) on session '%s'",
                   (long long)m.msgId, (int)f->curRetrySlot, written ? "" : "not", s->logName);
      bool encodeFailed = false;
      int rc = writeSlot(f, m, m.flags | (written ? _MQCLIENT_MSG_FLAGS_RESEND : 0u), &encodeFailed);
      if (encodeFailed) return 0;
      if (rc == MQCLIENT_FAIL) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "Failure to send message in pubAckTimeoutCallbackfor session '%s', reason '%s', %s", s->logName,
                     mqClient_getLastErrorInfo()->errorStr, _mqClient_getSessionDescription(s));
        return 0;
      }
      if (rc == MQCLIENT_WOULD_BLOCK || rc == MQCLIENT_NOT_READY) return 0;
      f->lastMsgIdTransmitted = m.msgId;
    }
    f->curRetrySlot = nextIdx(f, f->curRetrySlot);
    // The comparison follows the advance, so a full window is written once all the way round
    // before the indexes meet again.
    if (f->curRetrySlot == f->nextSlot) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_retransmitExit called.");
      f->state = _MQCLIENT_PUBFLOW_DATA_XFER;
      return 1;
    }
  }
  return 0;
}

int redeliverV4(_mqClient_pubFlow_t *f) {
  // Writes from curRetrySlot with the flow mutex held, spending one unit of remainingWindow on
  // each message while retransmitting. It returns 1 only when the retry slot reaches nextSlot; 0
  // means that credit, the socket, an encoding failure or the transaction state stopped it.
  _mqClient_session_t *s = f->session_p;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v4 called.");
  // A transacted flow writes only while its transaction is open or committing; in other states the
  // messages stay in their slots.
  if (txOf(f) != nullptr && txOf(f)->state != _MQCLIENT_TXS_OPEN && txOf(f)->state != _MQCLIENT_TXS_COMMIT) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v4 not transmitting during rollback.");
    return 0;
  }
  bool retrans = _mqClient_pubFlow_isRetransmitting(f);
  // Without credit nothing may be written until an acknowledgement adds to remainingWindow in
  // ackWindow.
  if (retrans && f->remainingWindow == 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v4 was out of remainingWindow before starting.");
    return 0;
  }
  bool caughtUp = isFree(f->slots[f->curRetrySlot]) && f->curRetrySlot == f->nextSlot;
  for (uint32_t n = 0; n < f->windowSize && !caughtUp; ++n) {
    _mqClient_pubMsgInfo_t &m = f->slots[f->curRetrySlot];
    retrans = _mqClient_pubFlow_isRetransmitting(f);
    if (isFree(m)) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_pubFlow_redeliverMessages, slot %d empty on session '%s' - suspect acknowledgement outside acknowledgement timer relFsm state: %d",
                   (int)f->curRetrySlot, s->logName, (int)f->state);
    } else {
      bool written = (m.stateInfo & _MQCLIENT_PUBSLOT_WRITTEN) != 0;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_pubFlow_redeliverMessages, msgId = %lld, from slot %d ('%s previously sent) on session '%s' relFsm state: %d",
                   (long long)m.msgId, (int)f->curRetrySlot, written ? "" : "not", s->logName, (int)f->state);
      uint32_t flags = m.flags;
      // A message written before is marked as a resend and asks for an immediate acknowledgement.
      // A first write during retransmission asks for the acknowledgement only, because the answers
      // supply the credit for further writes.
      if (written)
        flags |= _MQCLIENT_MSG_FLAGS_RESEND | _MQCLIENT_MSG_FLAGS_ACK_IMMEDIATELY;
      else if (retrans)
        flags |= _MQCLIENT_MSG_FLAGS_ACK_IMMEDIATELY;
      bool encodeFailed = false;
      int rc = writeSlot(f, m, flags, &encodeFailed);
      if (encodeFailed) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v4 _mqClient_createMsgForPublish not OK.");
        return 0;
      }
      if (rc == MQCLIENT_FAIL) {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "Failure to send message in pubAckTimeoutCallbackfor session '%s', reason '%s', %s", s->logName,
                     mqClient_getLastErrorInfo()->errorStr, _mqClient_getSessionDescription(s));
        return 0;
      }
      if (rc == MQCLIENT_WOULD_BLOCK || rc == MQCLIENT_NOT_READY) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v4 sending would block.");
        // The refusal is recorded in the state so that pubEvent_TransportReady picks the flow up
        // again. Keeping separate flow-controlled states remembers whether a retransmission was
        // under way.
        if (f->state == _MQCLIENT_PUBFLOW_DATA_XFER) f->state = _MQCLIENT_PUBFLOW_FLOW_CONTROLLED;
        if (f->state == _MQCLIENT_PUBFLOW_RETRANSMIT) f->state = _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED;
        return 0;
      }
      // The timer starts only after a message really went out; if it is already running, this call
      // changes nothing.
      _mqClient_pubFlow_startAckTimer(f);
      if (retrans) {
        f->remainingWindow -= f->remainingWindow > 0 ? 1 : 0;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Decreased remainingWindow to %u", f->remainingWindow);
      }
      f->lastMsgIdTransmitted = m.msgId;
    }
    f->curRetrySlot = nextIdx(f, f->curRetrySlot);
    // Reaching nextSlot is tested before the credit. If the last unit pays for the last queued
    // message, the pass still counts as complete and returns 1.
    if (f->curRetrySlot == f->nextSlot) break;
    if (retrans && f->remainingWindow == 0) return 0;
  }
  // The loop can also end after a whole turn without meeting nextSlot, which must not be reported
  // as complete.
  if (f->curRetrySlot != f->nextSlot) return 0;
  if (f->state == _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_pubFlow_redeliverMessages_v4 leaving retrans flowcontrolled state, remains in retrans.");
    // Everything is written, but a retransmission ends only when the acknowledgement for
    // exitRetransmitId arrives, so just the flow-control half is dropped here.
    f->state = _MQCLIENT_PUBFLOW_RETRANSMIT;
  } else if (f->state == _MQCLIENT_PUBFLOW_FLOW_CONTROLLED) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_redeliverMessages_v4 leaving flowcontrolled state.");
    f->state = _MQCLIENT_PUBFLOW_DATA_XFER;
  }
  return 1;
}

// Blocked senders give up; called with the mutex held.
void releaseSenders(_mqClient_pubFlow_t *f, const char *waker) {
  // A blocked sender compares releaseCount with the value it saw on entry. If it entered at 3 and
  // wakes at 4, it gives up even though a slot may have become free meanwhile.
  ++f->releaseCount;
  _mqClient_condition_releaseBlockedWaiters(&f->cond, waker);
}

}  // namespace

const char *_mqClient_pubFlow_stateText(int32_t state) {
  static const char *const kNames[] = {"INIT",     "UNBOUND", "DATA_XFER", "RETRANSMIT", "TRANSPORT FLOW CONTROLLED",
                                       "RETRANSMIT FLOW CONTROLLED", "NOT_SUPPORTED"};
  // The table is indexed by state value, so its order must match the state constants. Other values
  // are formatted into a per-thread buffer that the next unknown state on the same thread
  // overwrites: 9 gives "UNKNOWN (9)".
  if (state >= 0 && state <= 6) return kNames[state];
  static thread_local char buf[32];
  snprintf(buf, sizeof buf, "UNKNOWN (%d)", (int)state);
  return buf;
}

// Returns null on failure after undoing the steps already taken. The new flow has no slots, and
// its NOT_SUPPORTED state makes senders stop before they touch the slot array;
// _mqClient_pubFlow_init lifts that.
_mqClient_pubFlow_t *_mqClient_pubFlow_new(_mqClient_session_t *s) {
  auto *f = new (std::nothrow) _mqClient_pubFlow_t();
  if (f == nullptr) return nullptr;
  if (_mqClient_mutexInit(&f->mutex) != 0) {
    delete f;
    return nullptr;
  }
  if (_mqClient_condition_init(_MQCLIENT_COND_AD_WINDOW, &f->cond, s, &f->mutex, MQCLIENT_LOG_NOTICE) != 0) {
    _mqClient_mutexDestroy(&f->mutex);
    delete f;
    return nullptr;
  }
  f->state = _MQCLIENT_PUBFLOW_NOT_SUPPORTED;
  f->ackTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  f->sequenceNumber = 1;
  f->defaultPriority = 4;
  f->publisherId = -1;
  f->session_p = s;
  return f;
}

// Returns 1 on success and 0 on failure, unlike the functions here that return MQCLIENT_OK or
// MQCLIENT_FAIL. The flow is changed only after the allocation succeeds, so a failure leaves it as
// it was.
int _mqClient_pubFlow_init(_mqClient_pubFlow_t *f, uint32_t windowSize) {
  auto *slots = static_cast<_mqClient_pubMsgInfo_t *>(calloc(windowSize, sizeof(_mqClient_pubMsgInfo_t)));
  if (slots == nullptr) return 0;
  // calloc leaves stateInfo at 0, which means occupied, so each slot has to be marked free
  // explicitly or the window would look full from the start.
  for (uint32_t i = 0; i < windowSize; ++i) slots[i].stateInfo = _MQCLIENT_PUBSLOT_FREE;
  f->slots = slots;
  // Cleanup walks allocatedSlots while index wrapping uses windowSize, so cleanup covers the whole
  // array whatever windowSize is.
  f->allocatedSlots = windowSize;
  f->windowSize = windowSize;
  f->state = _MQCLIENT_PUBFLOW_INIT;
  return 1;
}

int _mqClient_session_createPubFlow(_mqClient_session_t *s) {
  s->adHandshakeTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  s->pubFlow_p = _mqClient_pubFlow_new(s);
  if (s->pubFlow_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate the publisher flow for session '%s'", s->logName);
    return MQCLIENT_FAIL;
  }
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  // A negative priority property leaves the default of 4 in place.
  if (p.pubMessagePriority >= 0) s->pubFlow_p->defaultPriority = p.pubMessagePriority;
  // Until the login answer says otherwise the router is taken to offer it.
  s->dmf.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED] = 1;
  // A window size of 0 is not an error: the flow exists without slots and refuses assured
  // messages. If the allocation fails, the flow stays attached to the session and is not freed
  // here.
  if (p.pubWindowSize > 0 && _mqClient_pubFlow_init(s->pubFlow_p, (uint32_t)p.pubWindowSize) == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "%s - unable to allocate MsgInfo array for windowize %d", "mqClient_session_create",
                       (int)p.pubWindowSize);
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// Both marks are set under the mutex before the wake-up, so a woken sender sees them when it
// rechecks. The destroyed mark also turns away sends that arrive later.
void _mqClient_pubFlow_failWaiters(_mqClient_pubFlow_t *f) {
  if (f == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  ++f->releaseCount;
  f->destroyed = true;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  _mqClient_condition_failAllWaiters(&f->cond, "_mqClient_failAllThreads");
}

void _mqClient_pubFlow_destroy(_mqClient_pubFlow_t *f) {
  if (f == nullptr) return;
  // Senders blocked for room learn the session is gone before anything
  // they wait on is freed.
  _mqClient_pubFlow_failWaiters(f);
  // The handshake timer belongs to the session, so a transacted session's flow leaves it alone.
  if (ownFlow(f)) _mqClient_session_stopAdHandshakeTimer(f->session_p);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // The timer goes before the slots are emptied, because its callback would rewrite messages from
  // them.
  if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) _mqClient_stopTimer(f->session_p, &f->ackTimerId);
  for (uint32_t i = 0; i < f->allocatedSlots; ++i)
    if (!isFree(f->slots[i])) freeSlot(f->slots[i]);
  _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubFlow_destroy");
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Releases the memory that _mqClient_pubFlow_destroy leaves allocated, so no thread may still be
// using the flow. Testing the copy pointer avoids a double free, since freeSlot clears it.
void _mqClient_pubFlow_free(_mqClient_pubFlow_t *f) {
  if (f == nullptr) return;
  for (uint32_t i = 0; i < f->allocatedSlots; ++i)
    if (f->slots[i].msgCopy_p != nullptr) _mqClient_msg_freeInternal(f->slots[i].msgCopy_p);
  _mqClient_condition_destroy(&f->cond);
  _mqClient_mutexDestroy(&f->mutex);
  free(f->slots);
  delete f;
}

// Expects the flow mutex to be held. A running timer is left as it is, so its deadline is not
// pushed back by further sends.
void _mqClient_pubFlow_startAckTimer(_mqClient_pubFlow_t *f) {
  if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) return;
  _mqClient_session_t *s = f->session_p;
  if (mqClient_context_startTimer(s->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                  (uint32_t)s->shared_p->props.pubAckTimer, _mqClient_pubAckTimeoutCallback, f,
                                  &f->ackTimerId) != MQCLIENT_OK) {
    // Resetting the id lets a later call try again; a stale id would make the timer look as if it
    // were running.
    f->ackTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not start the Publisher Acknowledgement Timer on session '%s'",
                 s->logName);
  }
}

// Takes the flow mutex itself, so code already holding it stops the timer directly instead.
void _mqClient_pubFlow_stopAckTimer(_mqClient_pubFlow_t *f) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) _mqClient_stopTimer(f->session_p, &f->ackTimerId);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

void _mqClient_pubFlow_sessionDown(_mqClient_pubFlow_t *f) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  releaseSenders(f, "pubEvent_SessionDown");
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

void _mqClient_pubFlow_resetState(_mqClient_pubFlow_t *f) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // A flow without the service keeps NOT_SUPPORTED, because it may have no slots and INIT would
  // let a sender index them.
  if (f->state != _MQCLIENT_PUBFLOW_NOT_SUPPORTED) f->state = _MQCLIENT_PUBFLOW_INIT;
  f->flowName[0] = '\0';
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

int _mqClient_queueAssuredMsg(_mqClient_pubFlow_t *f, _mqClient_bufInfo_t *parts, uint32_t numParts, uint32_t flags,
                              char *seqNumPos, mqClient_msg_t *msg_p) {
  // A send waits for room, stores the message in the next slot, then tries to write it.
  // MQCLIENT_OK means accepted into the window, not written: the message may wait there for the
  // bind, the socket or the end of a retransmission.
  _mqClient_session_t *s = f->session_p;
  const _mqClient_sessionProps_t &props = s->shared_p->props;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Taken once before the loop, so a release during any of this sender's waits is noticed, however
  // many times it wakes.
  uint32_t releaseAtEntry = f->releaseCount;
  for (;;) {
    if (f->state == _MQCLIENT_PUBFLOW_NOT_SUPPORTED || f->destroyed) {
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                         "Attempt to call mqClient_session_send for session '%s' to send an assured message when service not supported on session",
                         s->logName);
      return MQCLIENT_FAIL;
    }
    _mqClient_pubMsgInfo_t &slot = f->slots[f->nextSlot];
    // Slots fill in ring order, so an occupied nextSlot means the window is full. With a window of
    // 4 holding ids 1 to 4, nextSlot is back at the slot of id 1 and stays occupied until that one
    // is acknowledged.
    if (isFree(slot)) break;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Window is full. nextSlot: %d stateInfo: %d", (int)f->nextSlot,
                 (int)slot.stateInfo);
    f->windowFullCount++;
    if (!props.sendBlocking || (flags & _MQCLIENT_SEND_NON_BLOCKING)) {
      f->wouldBlockCount++;
      // Remembered so that a later acknowledgement that frees a slot raises the CAN_SEND event.
      f->wouldBlock = 1;
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      _mqClient_error_setSubCode(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, "Assured Message Send Would Block");
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Could not accept another assured message due to window closed with send non-blocking in _mqClient_queueAssuredMsg for session '%s'",
                   s->logName);
      return MQCLIENT_WOULD_BLOCK;
    }
    int32_t st = s->state.load();
    // Waiting makes sense only while the session is up or may come up; in other states no
    // acknowledgement would open the window.
    if (st != _MQCLIENT_SESSION_STATE_CONNECTING && st != _MQCLIENT_SESSION_STATE_ESTABLISHED &&
        st != _MQCLIENT_SESSION_STATE_RECONNECTING && st != _MQCLIENT_SESSION_STATE_ESTABLISHED_COMM_FAILURE) {
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_INFO,
                         "Could not accept another assured message due to window closed in _mqClient_queueAssuredMsg for session '%s', session state %s",
                         s->logName, _mqClient_sessionStateText(st));
      return MQCLIENT_NOT_READY;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Waiting for window to open up.");
    // The expiry is computed anew on each turn, so a sender woken without finding a free slot
    // starts another full time-out.
    int w = _mqClient_condition_wait(&f->cond, _mqClient_condition_calcAbsExpTime(&f->cond), "mqClient_session_send");
    bool gone = f->releaseCount != releaseAtEntry || f->destroyed ||
                s->state.load() == _MQCLIENT_SESSION_STATE_FAILED || f->state == _MQCLIENT_PUBFLOW_NOT_SUPPORTED;
    // A time-out, a release and a destroyed flow all end as MQCLIENT_NOT_READY. Other wait
    // failures are returned unchanged, and a plain wake-up goes back to test the slot again.
    if (w == 1 || (w == 0 && gone) || (w != 0 && f->destroyed)) {
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_INFO,
                         "Could not accept another assured message due to window closed in _mqClient_queueAssuredMsg for session '%s', session state %s",
                         s->logName, _mqClient_sessionStateText(s->state.load()));
      return MQCLIENT_NOT_READY;
    }
    if (w != 0) {
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      return w;
    }
  }
  _mqClient_pubMsgInfo_t &slot = f->slots[f->nextSlot];
  mqClient_msg_t *copy = nullptr;
  // The copy is made before the timer, the ids or the slot are touched, so a failed copy leaves
  // the window exactly as it was.
  if (msg_p != nullptr) {
    mqClient_returnCode_t rc = props.copyUsermemOnGdtx ? _mqClient_msg_copyForPublish(msg_p, &copy)
                                                       : _mqClient_msg_dupInternal(msg_p, &copy);
    if (rc != MQCLIENT_OK || copy == nullptr) {
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_RESOURCES, MQCLIENT_LOG_ERROR,
                         "Unable to dup Assured Deliver message on session '%s'", s->logName);
      return MQCLIENT_FAIL;
    }
  }
  // An unbound flow cannot get acknowledgements yet, so its messages wait without a timer.
  if (f->state != _MQCLIENT_PUBFLOW_UNBOUND) _mqClient_pubFlow_startAckTimer(f);
  slot.msgCopy_p = copy;
  // With a copy, the slot refers to the copy's buffers, which live as long as the slot is
  // occupied. Without one, only the descriptors are copied and they still point at the caller's
  // buffers.
  _mqClient_bufInfo_t *src = copy != nullptr ? copy->parts : parts;
  uint32_t n = copy != nullptr ? (uint32_t)_MQCLIENT_MSG_NUM_PARTS : numParts;
  memset(slot.parts, 0, sizeof slot.parts);
  for (uint32_t i = 0; i < n && i < _MQCLIENT_MSG_NUM_PARTS; ++i) slot.parts[i] = src[i];
  slot.numParts = n;
  slot.flags = flags;
  uint32_t filled = f->nextSlot;
  // A send taken back leaves the window and numMsgSent as they were (a
  // commit counts only what went out); the sequence number keeps its
  // increment, so the next message carries the following one.
  uint32_t numMsgSentBefore = f->numMsgSent;
  // Ids run without gaps: after 7 the slot gets 8. An acknowledgement frees slots by comparing
  // these ids, so they must rise in slot order.
  f->lastMsgIdSent += 1;
  slot.msgId = f->lastMsgIdSent;
  f->numMsgSent += 1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The slot becomes occupied only after its contents are filled in and fenced; 0 clears the free
  // bit and also means not yet written.
  slot.stateInfo = 0;
  f->nextSlot = nextIdx(f, f->nextSlot);
  if (seqNumPos != nullptr) {
    // The number goes into the message before the write further down encodes it, in the 64-bit
    // form _mqClient_put64 produces.
    _mqClient_put64(seqNumPos, f->sequenceNumber);
    f->sequenceNumber += 1;
  }
  // In other states older messages may still be waiting, and writing this one now would overtake
  // them. Redelivery reaches it later in slot order.
  if (f->state != _MQCLIENT_PUBFLOW_DATA_XFER) {
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return MQCLIENT_OK;
  }
  bool encodeFailed = false;
  int rc = writeSlot(f, slot, flags, &encodeFailed);
  if (encodeFailed || (rc != MQCLIENT_OK && rc != MQCLIENT_WOULD_BLOCK && rc != MQCLIENT_NOT_READY)) {
    if (encodeFailed)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Create message failed, dequeueing.");
    else
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Message send failed, unknown reason. rc: %d", rc);
    // The mutex has been held since the slot was filled, so the newest slot is still this message
    // and can be taken back.
    _mqClient_dequeueAssuredMsg(f);
    f->numMsgSent = numMsgSentBefore;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return rc;
  }
  if (rc != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Message send failed, would_block or not_ready. rc:%d ", rc);
    // The refused message becomes the point where redelivery resumes. Later sends see the
    // flow-controlled state and only queue behind it, until the transport is ready again.
    f->curRetrySlot = filled;
    f->state = _MQCLIENT_PUBFLOW_FLOW_CONTROLLED;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return MQCLIENT_OK;
  }
  f->lastMsgIdTransmitted = f->lastMsgIdSent;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return MQCLIENT_OK;
}

// Takes back the newest message only, with the flow mutex held: nextSlot steps backwards, from 0
// to 3 in a window of 4, and its id becomes available again. Using it for an older message would
// break the id order.
void _mqClient_dequeueAssuredMsg(_mqClient_pubFlow_t *f) {
  f->nextSlot = f->nextSlot == 0 ? f->windowSize - 1 : f->nextSlot - 1;
  freeSlot(f->slots[f->nextSlot]);
  f->lastMsgIdSent -= 1;
  // The timer has to keep running while earlier messages are still unacknowledged.
  if (_mqClient_pubFlow_isWindowEmpty(f)) {
    if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID)
      _mqClient_stopTimer(f->session_p, &f->ackTimerId);
    else
      MQCLIENT_LOG(MQCLIENT_LOG_WARNING,
                   "Publisher Acknowledgement Timer not running on session '%s' during dequeueAssuredMsg",
                   f->session_p->logName);
  }
}

namespace {

// The acknowledgement itself; the result flags (ACK_*) are for the
// transacted session's hooks, which the caller runs.
uint32_t ackWindow(_mqClient_pubFlow_t *f, uint64_t msgId, uint32_t code, const char *text, bool retransmitRequest) {
  // Settles the messages up to msgId, adjusts retransmission, restarts the timer and wakes senders
  // under the flow mutex, then raises events after releasing it. Code 200 accepts msgId; another
  // code rejects msgId alone, while the messages before it count as accepted.
  _mqClient_session_t *s = f->session_p;
  uint32_t reFlags = 0;
  bool ok = code == 200;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubMsgAck, msg id %llu %s on session '%s'", (unsigned long long)msgId,
               ok ? "ACK" : "NACK", s->logName);
  bool perMsg = s->shared_p->props.ackEventMode == 0;
  bool own = ownFlow(f);
  // At most one event per slot, raised in slot order once the mutex is free.
  PendingEvent pending[256];
  uint32_t numPending = 0;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // The timer is stopped here and started again below if messages remain, so each acknowledgement
  // grants the rest a full interval.
  bool timerWasRunning = f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  if (timerWasRunning)
    _mqClient_stopTimer(s, &f->ackTimerId);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Publisher Acknowledgement received when Publisher Acknowledgement Timer not running on session '%s'",
                 s->logName);
  f->acksReceived++;
  uint32_t freed = 0;
  uint32_t idx = f->firstUnacked;
  if (f->slots == nullptr || f->windowSize == 0) {
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return 0;
  }
  // Acknowledgements are cumulative. With ids 5, 6 and 7 outstanding, an answer for 7 frees 5 and
  // 6 here and leaves 7 to the next step, because only 7 may be rejected.
  while (freed < f->windowSize && !isFree(f->slots[idx]) && f->slots[idx].msgId < msgId) {
    _mqClient_pubMsgInfo_t &m = f->slots[idx];
    void *corr = m.parts[_MQCLIENT_PART_CORRELATION_TAG].buf_p;
    // In windowed mode an acceptance reports only msgId itself. A rejection of 9 also reports 8 as
    // acknowledged, so the application learns how far the accepted messages reach before it sees
    // the rejection.
    bool raise = own && (ok ? perMsg : (perMsg || m.msgId == msgId - 1));
    freeSlot(m);
    // The retry slot must not stay behind on a freed slot, or redelivery would start on an empty
    // one.
    if (f->curRetrySlot == idx) f->curRetrySlot = nextIdx(f, idx);
    f->msgsAcked++;
    if (raise && numPending < 256) pending[numPending++] = {MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT, 0, corr};
    idx = nextIdx(f, idx);
    ++freed;
  }
  bool haveFinal = false;
  void *finalCorr = nullptr;
  // If msgId was settled earlier or is not in the window, no slot matches and no final event is
  // raised.
  if (freed < f->windowSize && !isFree(f->slots[idx]) && f->slots[idx].msgId == msgId) {
    _mqClient_pubMsgInfo_t &m = f->slots[idx];
    finalCorr = m.parts[_MQCLIENT_PART_CORRELATION_TAG].buf_p;
    freeSlot(m);
    if (f->curRetrySlot == idx) f->curRetrySlot = nextIdx(f, idx);
    idx = nextIdx(f, idx);
    ++freed;
    haveFinal = true;
  }
  f->firstUnacked = idx;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "firstUnacked (slot): %d", (int)f->firstUnacked);
  if (!version4(f)) {
    // Under the older versions a retransmission is over once the retry slot has caught up with an
    // empty nextSlot.
    if (_mqClient_pubFlow_isRetransmitting(f) && isFree(f->slots[f->curRetrySlot]) && f->curRetrySlot == f->nextSlot)
      f->state = _MQCLIENT_PUBFLOW_DATA_XFER;
  } else {
    // Credit for further retransmission: an answer that frees 3 slots is worth 3 messages, and one
    // that frees none is still worth 1, so the exchange cannot stall at zero.
    uint32_t n = freed > 0 ? freed : 1;
    // An older id must not move lastMsgIdAcked back. An equal id passes, since a repeated answer
    // can still carry a retransmit request or credit.
    if (f->lastMsgIdAcked > msgId) {
      if (retransmitRequest)
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "RetransmitRequest too far back. msgId: %llu lastMsgIdAcked: %llu",
                     (unsigned long long)msgId, (unsigned long long)f->lastMsgIdAcked);
      else
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Belated ack. msgId: %llu lastMsgIdAcked: %llu", (unsigned long long)msgId,
                     (unsigned long long)f->lastMsgIdAcked);
    } else {
      f->lastMsgIdAcked = msgId;
      if (_mqClient_pubFlow_isRetransmitting(f)) {
        if (retransmitRequest) {
          // A request beyond the point where this retransmission began starts a new one. If it
          // began at 12, a request at 15 restarts it with 15 as the new beginning; a second
          // request at 15 then only adds credit.
          if (f->enterRetransmitId < msgId) {
            MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                         "Re-entering retransmitInit because the acked ID increased but RR is still on msgId: %llu, enterRetrasmitId: %llu",
                         (unsigned long long)msgId, (unsigned long long)f->enterRetransmitId);
            _mqClient_pubFlow_retransmitInit(f);
          } else {
            f->remainingWindow += n;
            MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "increased remainingWindow by %u to %u", n, f->remainingWindow);
          }
          // Redelivery follows in each branch that adds credit, because that credit is otherwise
          // used only when another event arrives.
          if (_mqClient_pubFlow_redeliverMessages(f) == 1) reFlags |= ACK_REDELIVERED_ALL;
        } else if (msgId >= f->exitRetransmitId) {
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Exiting retransmit state. msgId: %llu exitRetransmitId: %llu curRetrySlot: %u",
                       (unsigned long long)msgId, (unsigned long long)f->exitRetransmitId, f->curRetrySlot);
          retransmitExitV4(f);
          reFlags |= ACK_RETRANSMIT_DONE;
          // Messages queued during the retransmission were never written, so they are sent now
          // that the state is normal again.
          if (!isFree(f->slots[f->curRetrySlot]) && _mqClient_pubFlow_redeliverMessages(f) == 1)
            reFlags |= ACK_REDELIVERED_ALL;
        } else {
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Not exiting retransmit state msgId: %llu exitId: %llu",
                       (unsigned long long)msgId, (unsigned long long)f->exitRetransmitId);
          f->remainingWindow += n;
          if (_mqClient_pubFlow_redeliverMessages(f) == 1) reFlags |= ACK_REDELIVERED_ALL;
        }
      } else if (retransmitRequest) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Calling retransmitInit because the retransmitReq flag was set on the ack.");
        _mqClient_pubFlow_retransmitInit(f);
        if (_mqClient_pubFlow_redeliverMessages(f) == 1) reFlags |= ACK_REDELIVERED_ALL;
      }
    }
  }
  if (freed > 0) _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubMsgAck");
  // Redelivery may already have started the timer, hence the test of the id. A transacted session
  // that inhibits retransmission goes without it.
  if (!_mqClient_pubFlow_isWindowEmpty(f) && f->ackTimerId == MQCLIENT_CONTEXT_TIMER_ID_INVALID &&
      !(txOf(f) != nullptr && _mqClient_transactedSession_isRetransmitInhibited(txOf(f)))) {
    if (!timerWasRunning)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "timer was not running, restarting it at the end of pubMsgAck anyway. ");
    _mqClient_pubFlow_startAckTimer(f);
  }
  // The flag is consumed only when room was actually made, so an answer that frees nothing leaves
  // it set for a later one.
  bool readyToSend = freed > 0 && f->wouldBlock.exchange(0) != 0;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  for (uint32_t i = 0; i < numPending; ++i) raiseAck(s, pending[i].correlation);
  if (haveFinal && own) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubMsgAck (final), msg id %llu %s  on session '%s'",
                 (unsigned long long)msgId, ok ? "acknowledged" : "rejected", s->logName);
    if (ok) {
      f->msgsAcked++;
      raiseAck(s, finalCorr);
    } else {
      f->msgsRejected++;
      _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_DATA, (int32_t)code, text, -1);
      _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR, code, text, finalCorr, false);
    }
  }
  // Raised after the acknowledgement events, so the application has handled those before it is
  // told to send again.
  if (readyToSend) _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_CAN_SEND, 0, "", nullptr, false);
  return reFlags;
}

}  // namespace

void _mqClient_pubMsgAck(_mqClient_pubFlow_t *f, uint64_t msgId, uint32_t code, const char *text,
                         bool retransmitRequest) {
  // The hooks run only after ackWindow has released the flow mutex. The request hook comes first,
  // then the end of a retransmission, and last the callback saying the window has been written up
  // to nextSlot.
  uint32_t reFlags = ackWindow(f, msgId, code, text, retransmitRequest);
  _mqClient_transactedSession_t *ts = txOf(f);
  if (ts == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Outside critical section. reFlags: %u retransmitReq: %d", reFlags,
               retransmitRequest ? 1 : 0);
  if (retransmitRequest) _mqClient_transactedSession_onRetransmitRequest(ts, msgId);
  if (reFlags & ACK_RETRANSMIT_DONE) _mqClient_transactedSession_onRetransmitDone(ts);
  if (reFlags & ACK_REDELIVERED_ALL) _mqClient_transactedSession_pubCallback(ts);
}

void _mqClient_pubAckTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  auto *f = static_cast<_mqClient_pubFlow_t *>(user_p);
  _mqClient_session_t *s = f->session_p;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // The one-shot timer has fired, so its id is dropped at once. Otherwise
  // _mqClient_pubFlow_startAckTimer would take it for running and no new timer would be started
  // during the redelivery below.
  f->ackTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // The last acknowledgement can free the window just as the timer fires; then there is nothing to
  // retransmit.
  if (_mqClient_pubFlow_isWindowEmpty(f)) {
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Publisher Acknowledgement Timer Expired when no messages unacknowledged on session '%s'", s->logName);
    return;
  }
  switch (f->state) {
    case _MQCLIENT_PUBFLOW_INIT:
    case _MQCLIENT_PUBFLOW_UNBOUND:
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Publisher Acknowledgement Timer expired on session '%s' when assured publishing down", s->logName);
      return;
    case _MQCLIENT_PUBFLOW_DATA_XFER:
      if (txOf(f) != nullptr && _mqClient_transactedSession_isRetransmitInhibited(txOf(f))) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "Publisher Acknowledgement Timer expired on active session '%s', but retransmit inhibited by "
                     "transacted session state.",
                     s->logName);
        _mqClient_pubFlow_redeliverMessages(f);
        _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
        return;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Publisher Acknowledgement Timer expired on active session '%s' start retransmit",
                   s->logName);
      break;
    case _MQCLIENT_PUBFLOW_RETRANSMIT:
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Publisher Acknowledgement Timer expired on retransmitting session '%s' restart retransmit",
                   s->logName);
      break;
    case _MQCLIENT_PUBFLOW_FLOW_CONTROLLED:
    case _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED:
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "Publisher Acknowledgement Timer expired on flow controlled ession '%s' start retransmit",
                   s->logName);
      break;
    default:
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Publisher Acknowledgement Timer expired on session '%s' in unexpected state %s",
                   s->logName, _mqClient_pubFlow_stateText(f->state));
      return;
  }
  // The retry slot is first moved back to unacknowledged messages, then redelivery writes as much
  // as the credit and the socket allow, all under one hold of the mutex.
  _mqClient_pubFlow_retransmitInit(f);
  _mqClient_pubFlow_redeliverMessages(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Prepares a retransmission without writing anything; the caller holds the flow mutex and follows
// with _mqClient_pubFlow_redeliverMessages.
void _mqClient_pubFlow_retransmitInit(_mqClient_pubFlow_t *f) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_pubFlow_retransmitInit called.");
  f->state = (f->state == _MQCLIENT_PUBFLOW_FLOW_CONTROLLED || f->state == _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED)
                 ? _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED
                 : _MQCLIENT_PUBFLOW_RETRANSMIT;
  f->curRetrySlot = f->firstUnacked;
  if (!version4(f)) return;
  f->enterRetransmitId = f->lastMsgIdAcked;
  // The last id written marks the end: once it is acknowledged, everything sent before the
  // retransmission has arrived. Messages queued but not written do not extend it.
  f->exitRetransmitId = f->lastMsgIdTransmitted;
  // Applies when nothing was acknowledged since the recorded adLastMsgIdAcked and
  // adLastMsgIdReceived lies further on. With 10 acknowledged, 14 received and ids 11 to 16 in the
  // window, the retry starts at 14 instead of 11.
  if (f->adLastMsgIdAcked != 0 && f->adLastMsgIdAcked == f->lastMsgIdAcked &&
      f->lastMsgIdAcked < f->adLastMsgIdReceived) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "No acks since reconnect. skipping ahead to %llu instead of %llu for retransmit.",
                 (unsigned long long)f->adLastMsgIdReceived, (unsigned long long)f->lastMsgIdAcked);
    uint32_t i = f->curRetrySlot;
    do {
      if (isFree(f->slots[i]) || f->slots[i].msgId >= f->adLastMsgIdReceived) break;
      i = nextIdx(f, i);
    } while (i != f->firstUnacked);
    // Ending on the starting slot means there was nothing to skip or the whole ring was searched,
    // so the retry stays at the oldest message.
    if (i == f->firstUnacked) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Can't find relFsm->handShakeTransportAck in the window, reverting to firstUnAcked.");
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "curRetrySlot is now %d instead of %d.", (int)i, (int)f->curRetrySlot);
      f->curRetrySlot = i;
    }
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Entering retransmit state with enterID %llu exitId %llu curRetrySlot %u. remainingWindow was %u.",
               (unsigned long long)f->enterRetransmitId, (unsigned long long)f->exitRetransmitId, f->curRetrySlot,
               f->remainingWindow);
  // A retransmission starts with a single message, and each answer then adds credit. Under version
  // 4, a value of 0 here would stop redelivery before its first write.
  f->remainingWindow = 1;
}

// The caller holds the flow mutex. The result is 1 when every queued message is written and 0 when
// some remain; a flow without slots also gives 0.
int _mqClient_pubFlow_redeliverMessages(_mqClient_pubFlow_t *f) {
  if (f->slots == nullptr || f->windowSize == 0) return 0;
  return version4(f) ? redeliverV4(f) : redeliverV3(f);
}

// For callers that do not hold the flow mutex. A transacted session's callback is not run from
// here, so the caller acts on a result of 1.
int _mqClient_pubFlow_redeliverMessagesLocked(_mqClient_pubFlow_t *f) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  int rc = _mqClient_pubFlow_redeliverMessages(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return rc;
}

int _mqClient_pubFlow_handleEvent(struct _mqClient_pubFlow *f, int32_t event) {
  if (f == nullptr) return 0;
  _mqClient_session_t *s = f->session_p;
  switch (event) {
    case pubEvent_TransportReady: {
      // The state is read under the mutex a sender sets it under: a send
      // refused by the socket just before this flush must be written now.
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      bool waiting = f->state == _MQCLIENT_PUBFLOW_RETRANSMIT || f->state == _MQCLIENT_PUBFLOW_FLOW_CONTROLLED ||
                     f->state == _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED;
      int all = waiting ? _mqClient_pubFlow_redeliverMessages(f) : 0;
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      // Runs after the mutex is released, and only when the whole window was written, because a
      // commit may be waiting for the last message.
      if (all == 1 && txOf(f) != nullptr) _mqClient_transactedSession_pubCallback(txOf(f));
      return 0;
    }
    case pubEvent_LoginComplete:
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      if (!s->dmf.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED]) f->state = _MQCLIENT_PUBFLOW_NOT_SUPPORTED;
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      return 0;
    case pubEvent_HandshakeComplete:
      return _mqClient_pubFlow_AdHandshakeComplete(f);
    case pubEvent_SessionDown:
    case pubEvent_Reconnecting: {
      _mqClient_session_stopAdHandshakeTimer(s);
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) _mqClient_stopTimer(s, &f->ackTimerId);
      // A session that goes down turns blocked senders away and unbinds the flow, but its messages
      // stay in their slots. A reconnect leaves senders waiting and only stops direct writes, so
      // new messages queue behind the old ones.
      if (event == pubEvent_SessionDown) {
        releaseSenders(f, "pubEvent_SessionDown");
        f->state = s->dmf.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED] && s->shared_p->props.pubWindowSize > 0
                       ? _MQCLIENT_PUBFLOW_UNBOUND
                       : _MQCLIENT_PUBFLOW_NOT_SUPPORTED;
      } else if (f->state == _MQCLIENT_PUBFLOW_DATA_XFER) {
        f->state = _MQCLIENT_PUBFLOW_FLOW_CONTROLLED;
      }
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "clearing pubFlowsById.");
      s->pubFlowsById.clear();
      return 0;
    }
    case pubEvent_UnblockSenders:
      // Raised with the session mutex held: no flow mutex here (lock order).
      f->wouldBlock = 0;
      return 0;
    default:
      return 0;
  }
}

int _mqClient_pubFlow_sendAssuredMsg(struct _mqClient_pubFlow *f, _mqClient_bufInfo_t *parts, uint32_t numParts,
                                     uint32_t flags, char *seqNumPos, mqClient_msg_t *msg_p) {
  if (f == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                       "Attempt to call mqClient_session_send to send an assured message when service not supported on session");
    return MQCLIENT_FAIL;
  }
  return _mqClient_queueAssuredMsg(f, parts, numParts, flags, seqNumPos, msg_p);
}

void _mqClient_pubFlow_handleErrorResponse(_mqClient_pubFlow_t *f, _mqClient_dmfParser_t *p) {
  _mqClient_session_t *s = f->session_p;
  // Reports a rejection that carries no message id, so no slot is freed and the event has no
  // correlation. Code 200 needs no report.
  if (p->responseCode == 200) return;
  if (!ownFlow(f)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Nothing to do with response until AdCtrlV4 comes around.");
    return;
  }
  char text[256];
  _mqClient_routerResponseText(p, text, _mqClient_msgTopic(p->rxMsg_p));
  _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_DATA, (int32_t)p->responseCode, text, -1);
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s message callback for session '%s': respCode = %d, response string = '%s', %s",
               s->channel.name, s->logName, (int)p->responseCode, text, _mqClient_getSessionDescription(s));
  _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR, p->responseCode, text, nullptr, false);
}

// ---- hooks of a transacted session's publisher ----

void _mqClient_pubFlow_tr_recreatedUnlocked(_mqClient_pubFlow_t *f) {
  // Empties the window and starts numbering again, so the next message gets id 1. Waiting senders
  // are woken without raising releaseCount, so they find the free slot and carry on instead of
  // failing.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  for (uint32_t i = 0; i < f->allocatedSlots; ++i)
    if (!isFree(f->slots[i])) freeSlot(f->slots[i]);
  // Tested before numMsgSent is cleared below: a transaction that had already sent messages lost
  // them with the window and can only be rolled back.
  if (f->numMsgSent != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Marking flow rollbackOnly: tr recreated.");
    f->rollbackOnly = 1;
  }
  f->flowName[0] = '\0';
  f->firstUnacked = f->nextSlot = f->curRetrySlot = 0;
  f->lastMsgIdTransmitted = f->lastMsgIdAcked = f->lastMsgIdSent = 0;
  f->numMsgSent = 0;
  _mqClient_condition_releaseBlockedWaiters(&f->cond, "_mqClient_pubFlow_tr_recreatedUnlocked");
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

void _mqClient_pubFlow_transactionDone_v4(_mqClient_pubFlow_t *f, uint64_t msgId) {
  // No hooks: the transacted session calls this with its mutex held.
  ackWindow(f, f->lastMsgIdSent, 200, "Transaction Done", false);
  // ackWindow takes and releases the mutex itself, so it is taken again for the counters. Setting
  // all three ids to msgId makes the next message msgId + 1, and clearing numMsgSent starts the
  // count for the next transaction.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  f->lastMsgIdTransmitted = f->lastMsgIdAcked = f->lastMsgIdSent = msgId;
  f->numMsgSent = 0;
  f->rollbackOnly = 0;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

int _mqClient_pubFlow_transactionDone(_mqClient_pubFlow_t *f, int32_t kind) {
  if (version4(f)) {
    if (kind == 0) {
      // Under version 4, kind 0 only stops the timer, which takes the mutex inside the call; ids
      // and slots stay as they are.
      _mqClient_pubFlow_stopAckTimer(f);
      return 0;
    }
    // The router's answer settles the window and clears the mark; a
    // transaction that ends without one (the router recreated the
    // transacted session) must not hand its rollback-only mark on to the
    // next transaction.
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    f->rollbackOnly = 0;
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return 0;
  }
  if (kind == 0) return 0;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Kind 1 moves the acknowledged id up to the sent one, and kind 2 moves the sent id back. With
  // 12 sent and 9 acknowledged, kind 1 leaves both at 12 and kind 2 both at 9, so the next message
  // is 13 or 10.
  if (kind == 1)
    f->lastMsgIdAcked = f->lastMsgIdSent;
  else if (kind == 2)
    f->lastMsgIdSent = f->lastMsgIdAcked;
  f->numMsgSent = 0;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return 0;
}
