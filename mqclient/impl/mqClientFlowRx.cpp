// The receive path of consumer flows: ordering against lastMsgIdRx,
// duplicates, the ring of 512 unacknowledged entries with its history, the
// hand-over to the application, and the acknowledgements sent to the
// router (batched into ranges per publisher, singly for duplicates).
//
// The common path allocates nothing: the ring is fixed and the range table
// lives on the stack; the history takes memory only when the ring wraps
// over entries the application has not acknowledged.
#include <atomic>
#include <cstring>
#include <new>

#include "mqClientDmfAdCtl.h"
#include "mqClientFlow.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

const char *sname(_mqClient_flow_t *f) { return f->session_p->logName; }

// A cleared slot counts as acknowledged by the application and as already reported to the router.
// That is why _mqClient_AddUnacked never moves it to the history and _mqClient_flow_recordLocked
// sends no ack message on its account.
constexpr _mqClient_flowUnacked_t kResetEntry{0, -1, 0, _MQCLIENT_UNACKED_APP_ACKED | _MQCLIENT_UNACKED_ACK_SENT, 0};

// Wraps at the end of the ring: with 512 entries, index 511 is followed by 0. Applied to
// msgRxIndex it gives the oldest entry, because msgRxIndex itself is the slot the next message
// will fill.
uint32_t nextIndex(uint32_t i) { return (i + 1) % _MQCLIENT_FLOW_RING_SIZE; }

// Runs when the one-shot ack timer expires and sends whatever acknowledgements have gathered since
// it was started. It takes the flow mutex itself.
void ackTimerCb(mqClient_opaqueContext, void *user_p) {
  auto *f = static_cast<_mqClient_flow_t *>(user_p);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "flow '%p', Ack Timer (%x) for session/flowId '%s'/%d timed out", (void *)f,
               (unsigned)f->ackTimerId, sname(f), (int)f->flowId);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  bool pending = f->ack.numUnAcked != 0 || f->ack.pendingAppAcks != 0;
  // The timer id is judged under the mutex. If it is already invalid here, the expiry no longer
  // counts and nothing is sent.
  bool running = f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // The id has to be cleared before the send: when _mqClient_flow_sendAcks fails it calls
  // _mqClient_flow_startAckTimer, which does nothing while an id is set, so the retry would be
  // lost.
  f->ackTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  if (pending && running) _mqClient_flow_sendAcks(f, "ack timeout", false);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// An acknowledgement message being filled.
struct AckMsg {
  // The spare 64 bytes lie beyond the limit that full() enforces.
  char buf[_MQCLIENT_FLOW_ACK_MAX_BYTES + 64];
  // The two positions are filled in by startAck and handed back in writeAck, when the message is
  // completed. The ranges field counts only those ranges that made the message longer.
  uint32_t len = 0, dmfLenPos = 0, ctlLenPos = 0, ranges = 0;
};

bool ctpFlag(const _mqClient_flow_t *f) { return f->forwardingMode == 2 && f->ctp.ctpState == CTP_XFER; }

// Begins a message with the state of the flow at this moment: the window from
// _mqClient_flow_windowValue and lastMsgIdRx. Callers that change lastMsgIdRx must do so before
// this runs for the new value to be reported.
void startAck(_mqClient_flow_t *f, AckMsg *a) {
  _mqClient_dmf_buildAckHeader(a->buf, &a->len, &f->session_p->dmf, (uint32_t)f->flowId, _mqClient_flow_windowValue(f),
                               f->lastMsgIdRx, &a->dmfLenPos, &a->ctlLenPos, ctpFlag(f));
  a->ranges = 0;
}

// Appends the inclusive range first..last for one publisher. The length is compared before and
// after, so a range that added no bytes is not counted towards the limit.
void addRange(_mqClient_flow_t *f, AckMsg *a, uint64_t first, uint64_t last, int32_t publisherId) {
  uint32_t before = a->len;
  _mqClient_dmf_addAckRange(f->txFlow_p != nullptr, a->buf, &a->len, first, last, publisherId == -1 ? -1 : publisherId);
  if (a->len != before) a->ranges++;
}

// True when one more range would break either limit, the number of ranges or the bytes. It is
// tested before the next range is added, so a message is sent while it still fits.
bool full(const AckMsg *a) {
  return a->ranges > _MQCLIENT_FLOW_ACK_MAX_RANGES - 1 ||
         a->len + _MQCLIENT_FLOW_ACK_RANGE_BYTES > _MQCLIENT_FLOW_ACK_MAX_BYTES;
}

// Completes and sends the message. The flow's and the session's counters move only when the send
// succeeds, and the caller decides about a retry.
int writeAck(_mqClient_flow_t *f, AckMsg *a) {
  _mqClient_dmf_finishAckMsg(a->buf, &a->len, &f->session_p->dmf, a->dmfLenPos, a->ctlLenPos);
  int rc = _mqClient_flow_sendCtrl(f, a->buf, a->len, _MQCLIENT_DOSEND_APPEND_IF_BUFFERED);
  if (rc == MQCLIENT_OK) {
    f->stats.acksSent++;
    f->session_p->flowInfo_p->acksSent++;
  }
  return rc;
}

// The run of acknowledged messages being collected for one publisher while _mqClient_flow_sendAcks
// walks the ring. In state 2 first and last are valid and still to be written; in state 1 there is
// nothing to write.
struct RangeRec {
  uint64_t first, last;
  int32_t publisherId;
  int32_t state;  // 0 unused, 1 publisher seen, 2 open range
};

// Takes a record out of both history maps and frees it. The index by publisher is erased only if
// it points to this very record, so that another record under the same key survives. The iterator
// and any pointer to the record are invalid afterwards.
void freeRecord(_mqClient_flowAckState_t *st, std::map<uint64_t, _mqClient_flowHistory_t *>::iterator it) {
  _mqClient_flowHistory_t *h = it->second;
  auto byPub = st->oldMsgListByPubId.find({h->msgId, h->publisherId});
  if (byPub != st->oldMsgListByPubId.end() && byPub->second == h)
    st->oldMsgListByPubId.erase(byPub);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "entry missing from oldMsgListByPubId while iterating oldMsgList. sdkMsgId %llu, publisherId:msgId "
                 "%d:%lld",
                 (unsigned long long)h->sdkMsgId, (int)h->publisherId, (long long)h->msgId);
  st->oldMsgList.erase(it);
  delete h;
}

// Moves the ring entry at index to the history; -1 leaves both as they were.
int moveToHistory(_mqClient_flow_t *f, uint32_t index) {
  _mqClient_flowAckState_t *st = &f->ack;
  const _mqClient_flowUnacked_t &e = st->ring[index];
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Move entry to history list: index %d, sdkMsgId %lld, msgId %lld, pubId %d, refCount %d, flowId %d "
               "(flow_p '%p'), session %s",
               (int)index, (long long)e.sdkMsgId, (long long)e.msgId, (int)e.publisherId, (int)e.ackRefCount,
               (int)f->flowId, (void *)f, sname(f));
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_AddUnackedToHistory: msgId %lld, sdkMsgId %lld, publisherId %d, refCount %d",
               (long long)e.msgId, (long long)e.sdkMsgId, (int)e.publisherId, (int)e.ackRefCount);
  // The record belongs to the history once both maps hold it. Until then each failing path below
  // has to delete it.
  auto *h = new (std::nothrow) _mqClient_flowHistory_t{e.sdkMsgId, e.msgId, e.publisherId, e.ackRefCount};
  if (h == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Unable to allocate memory for old unacked msgId = %lld", (long long)e.msgId);
    return -1;
  }
  // Both keys are tested before anything is inserted, because emplace would quietly leave an
  // existing entry in place and the new record would be reachable through one map only, or through
  // none.
  if (st->oldMsgList.count(h->sdkMsgId) != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Found sdkMsgId %lld (msgId: %lld) as an existing entry (oldEntry '%p') when attempting to insert into "
                 "old unacked message list in _mqClient_AddUnackedToHistory",
                 (long long)h->sdkMsgId, (long long)h->msgId, (void *)st->oldMsgList[h->sdkMsgId]);
    delete h;
    return -1;
  }
  if (st->oldMsgListByPubId.count({h->msgId, h->publisherId}) != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Found publisherID:msgId %d:%lld as an existing index when attempting to insert into old unacked "
                 "message list in _mqClient_AddUnackedToHistory",
                 (int)h->publisherId, (long long)h->msgId);
    delete h;
    return -1;
  }
  try {
    st->oldMsgList.emplace(h->sdkMsgId, h);
  } catch (const std::bad_alloc &) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Out of memory while trying to store sdkMsgId %lld (msgId: %lld) in oldMsgList uthash.",
                 (long long)h->sdkMsgId, (long long)h->msgId);
    delete h;
    return -1;
  }
  try {
    st->oldMsgListByPubId.emplace(std::make_pair(h->msgId, h->publisherId), h);
  } catch (const std::bad_alloc &) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Out of memory while trying to store sdkMsgId %lld (msgId: %lld) in oldMsgListByPubId uthash.",
                 (long long)h->sdkMsgId, (long long)h->msgId);
    // The first map already holds the record, so it is taken out again before the delete;
    // otherwise oldMsgList would keep a dangling pointer.
    st->oldMsgList.erase(h->sdkMsgId);
    delete h;
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Replaced entry with msgId=%lld, with refCount %d in msgList", (long long)e.msgId, 1);
  return 0;
}

// What a sub flow's transaction lets through (context thread): after a
// rollback, what the router sent before it is dropped until it starts
// the flow again from message 0; nothing while the flow is being closed,
// or while its transacted session rolls back or closes.
bool takenByTransaction(_mqClient_flow_t *f, uint64_t prev, uint64_t id) {
  _mqClient_transactedFlow_t *tf = f->txFlow_p;
  int32_t st = tf->state.load();
  if (st == 1) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session/flowId '%s'/%d is rolled back, received message (%lld,%lld) ", sname(f),
                 (int)f->flowId, (long long)prev, (long long)id);
    // A previous id of 0 marks the router's fresh start of the flow. Anything else was sent before
    // the rollback and is dropped without an acknowledgement and without moving lastMsgIdRx.
    if (prev != 0) {
      f->stats.rolledBackDiscards++;
      return false;
    }
    // The flow is back in its normal state, but this first message must still pass the check of
    // the session's state below.
    _mqClient_transactedSession_updateFlowState(tf, 0);
  } else if (st == 2) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "message discarded: msgId=%lld,  flowId=%d, transacted_flowState=%d, transactedSessionState=%d, "
                 "transactedSessionNum=%d, session %s ",
                 (long long)id, (int)f->flowId, (int)st, (int)tf->ts_p->state, (int)tf->ts_p->transactedSessionNum,
                 sname(f));
    f->stats.rolledBackDiscards++;
    return false;
  }
  int32_t txState = tf->ts_p->state;
  if (txState == _MQCLIENT_TXS_ROLLBACK || txState == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE) {
    f->stats.rolledBackDiscards++;
    return false;
  }
  return true;
}

}  // namespace

// A test seam: history records fail to insert while set (the failure
// path of an insert that runs out of memory).
std::atomic<bool> _mqClient_flow_failHistoryInsert_g{false};

// The window announced to the router in each acknowledgement. A maxUnacked of -1 means no limit on
// unacknowledged messages, so the whole window is given. Otherwise what is left of that limit is
// held between 0 and the window: with a window of 50, a remainder of 70 gives 50, 12 gives 12 and
// -3 gives 0.
uint32_t _mqClient_flow_windowValue(const _mqClient_flow_t *f) {
  if (f->maxUnacked == -1) return f->window;
  int32_t w = f->unackedWindow;
  if (w < 0) w = 0;
  if ((uint32_t)w > f->window) w = (int32_t)f->window;
  return (uint32_t)w;
}

// Sets how many unreported messages may gather before an acknowledgement is due: a percentage of
// the window, or of maxDeliveredUnackedMsgs where that is set and smaller. With a window of 50, a
// maximum of 20 and 60 percent it is 20 * 60 / 100 = 12, and as callers test for more than the
// threshold, the 13th message triggers the send. The division rounds down, so a small window can
// give 0, and then each message triggers one.
void _mqClient_flow_recomputeThreshold(_mqClient_flow_t *f) {
  if (f->window == 0) {
    f->AckThreshold = 1;
    return;
  }
  uint32_t m = f->window;
  if (f->maxDeliveredUnackedMsgs > 0 && f->maxDeliveredUnackedMsgs < m) m = f->maxDeliveredUnackedMsgs;
  f->AckThreshold = m * f->ackThresholdPct / 100;
}

// Starts the timer unless it is already running. A running timer is not pushed back, so under
// steady traffic the delay counts from the first unreported message and not from the latest one.
void _mqClient_flow_startAckTimer(_mqClient_flow_t *f, const char *caller) {
  if (f->ackTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) return;
  if (mqClient_context_startTimer(f->session_p->owner.contextHandle, MQCLIENT_CONTEXT_TIMER_ONE_SHOT, f->ackTimerMs,
                                  ackTimerCb, f, &f->ackTimerId) == MQCLIENT_OK)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "\"%s\" has started ackTimerId = %x, for session/flowId '%s'/%d", caller,
                 (unsigned)f->ackTimerId, sname(f), (int)f->flowId);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "\"%s\" for session/flowId '%s'/%d could not start ack timer", caller, sname(f),
                 (int)f->flowId);
}

void _mqClient_flow_stopAckTimer(_mqClient_flow_t *f) { _mqClient_flow_stopTimer(f, &f->ackTimerId); }

// Records one received message in the slot at msgRxIndex and moves the index on. Returns -1 with
// no change to the counters or the index if the entry that must make room cannot go to the
// history. _mqClient_flow_recordAndDeliver calls it with the flow mutex held, through
// _mqClient_flow_recordLocked.
int _mqClient_AddUnacked(_mqClient_flow_t *f, uint64_t msgId, int32_t publisherId, uint16_t **refCount_pp,
                         bool *thresholdReached_p, uint64_t *appId_p) {
  _mqClient_flowAckState_t *st = &f->ack;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_AddUnacked: msgId %lld, sdkMsgId %lld, publisherId %d, flowId %d (flow_p '%p'), msgRxIndex "
               "%d, session %s",
               (long long)msgId, (long long)st->sdkMsgId, (int)publisherId, (int)f->flowId, (void *)f,
               (int)st->msgRxIndex, sname(f));
  // The entry the next message overwrites goes to the history first: when
  // that fails, nothing of this message is recorded.
  uint32_t next = nextIndex(st->msgRxIndex);
  const _mqClient_flowUnacked_t &n = st->ring[next];
  // Only a message the application still holds needs a record in the history. A browser flow keeps
  // none, and _mqClient_flow_findInOldUnackedList allows for that.
  if (!(n.flags & _MQCLIENT_UNACKED_APP_ACKED) && !f->browser) {
    if (_mqClient_flow_failHistoryInsert_g) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Unable to allocate memory for old unacked msgId = %lld", (long long)n.msgId);
      return -1;
    }
    if (moveToHistory(f, next) != 0) return -1;
  }
  _mqClient_flowUnacked_t &e = st->ring[st->msgRxIndex];
  // With client acknowledgement the entry stays open and uses up one place of unackedWindow.
  // Otherwise the message counts as acknowledged by the application from the start, and the next
  // _mqClient_flow_sendAcks can report it.
  if (f->clientAck) {
    e.flags = 0;
    f->unackedWindow--;
  } else {
    e.flags = _MQCLIENT_UNACKED_APP_ACKED;
  }
  e.msgId = msgId;
  e.publisherId = publisherId;
  e.ackRefCount = 1;
  e.sdkMsgId = st->sdkMsgId;
  uint64_t appId = st->sdkMsgId;
  // A browser's message is known to the application by its own message id instead of the running
  // number, and each one uses up a place of the window. The test for 0 keeps the count from
  // wrapping round.
  if (f->browser) {
    if (f->window > 0) f->window--;
    appId = e.sdkMsgId = msgId;
  }
  // Both move by one together, which keeps msgRxIndex equal to sdkMsgId modulo the ring size as
  // set by _mqClient_flow_resetUnackedMsgLists.
  st->sdkMsgId++;
  st->msgRxIndex = next;
  st->numUnAcked++;
  _mqClient_flow_startAckTimer(f, "_mqClient_AddUnacked");
  // The pointer leads into the ring itself, so it refers to this message only until the slot is
  // used again.
  if (refCount_pp != nullptr) *refCount_pp = &e.ackRefCount;
  // Strictly more than the threshold: with a threshold of 12, the count of 12 is still quiet and
  // 13 reports true. The caller sends the acknowledgements, since only it knows whether that comes
  // before or after the hand-over.
  if (thresholdReached_p != nullptr) *thresholdReached_p = st->numUnAcked > f->AckThreshold;
  if (appId_p != nullptr) *appId_p = appId;
  return 0;
}

// Tells whether a duplicate is still open. 0 means it is settled and may be acknowledged again at
// once; 1 means the application still holds it or its acknowledgement has yet to go out.
int _mqClient_flow_findInOldUnackedList(const _mqClient_flowAckState_t *st, uint64_t msgId, int32_t publisherId,
                                        bool browser) {
  // Runs from the oldest entry to the newest. The slot at msgRxIndex is left out because it may
  // still show a message that was moved to the history.
  for (uint32_t i = nextIndex(st->msgRxIndex); i != st->msgRxIndex; i = nextIndex(i)) {
    const _mqClient_flowUnacked_t &e = st->ring[i];
    if (e.msgId == msgId && e.publisherId == publisherId)
      return (e.flags & (_MQCLIENT_UNACKED_APP_ACKED | _MQCLIENT_UNACKED_ACK_SENT)) ==
                     (_MQCLIENT_UNACKED_APP_ACKED | _MQCLIENT_UNACKED_ACK_SENT)
                 ? 0
                 : 1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "looking for  msgId=%lld in oldUnackedList", (long long)msgId);
  // A browser's overwritten entries leave no trace, so an unknown id cannot be taken for settled
  // and is reported as open. For other flows, absence from both the ring and the history means the
  // message is done.
  if (browser) return 1;
  if (st->oldMsgListByPubId.empty()) return 0;
  return st->oldMsgListByPubId.count({msgId, publisherId}) != 0 ? 1 : 0;
}

// Acknowledges exactly one message, as a range whose ends are equal. It changes neither the ring's
// flags nor the counters, so it has no effect on what the next _mqClient_flow_sendAcks reports.
int _mqClient_flow_sendSingleAck(_mqClient_flow_t *f, uint64_t msgId, int32_t publisherId) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "sendSingleAcks: msgId (%lld)", (long long)msgId);
  AckMsg a;
  startAck(f, &a);
  addRange(f, &a, msgId, msgId, publisherId);
  int rc = writeAck(f, &a);
  if (rc != MQCLIENT_OK)
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "_mqClient_flow_sendSingleAck for session/flowId '%s'/%d could not send",
                 sname(f), (int)f->flowId);
  return rc;
}

// Turns the ring into ranges per publisher and sends them. Each publisher's run of acknowledged
// entries grows until an unacknowledged one closes it. With no history and entries 5 and 6
// acknowledged, 7 open and 8 acknowledged, the walk opens 0..5, extends it to 0..6, writes it at
// 7, opens 8..8 at 8, and writes that after the loop. With final set, a message goes out even if
// nothing is pending. The flow mutex is held by the callers.
void _mqClient_flow_sendAcks(_mqClient_flow_t *f, const char *reason, bool final) {
  _mqClient_flowAckState_t *st = &f->ack;
  if (!final && st->numUnAcked == 0 && st->pendingAppAcks == 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_flow_sendAcks (%s) does not need to send ack, session state %s for session/flowId '%s'/%d",
                 reason, _mqClient_sessionStateText(f->session_p->state.load()), sname(f), (int)f->flowId);
    return;
  }
  if (f->txFlow_p != nullptr) {
    int32_t txState = f->txFlow_p->ts_p->state;
    // While the transaction is in one of these states nothing is sent, not even with final set.
    // The counters stay as they are, so a later call still finds the work.
    if (txState == _MQCLIENT_TXS_COMMIT || txState == _MQCLIENT_TXS_ROLLBACK ||
        txState == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "_mqClient_flow_sendAcks (transaction commit/rollback is in progress: %d) does not need to send ack, "
                   "session state %sfor session/flowId '%s'/%d",
                   (int)txState, _mqClient_sessionStateText(f->session_p->state.load()), sname(f), (int)f->flowId);
      return;
    }
  }
  uint32_t start = nextIndex(st->msgRxIndex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_flow_sendAcks (%s): from (%lld@index=%d) numUnAcked = %d for session/flowId '%s'/%d", reason,
               (long long)st->ring[start].msgId, (int)start, (int)st->numUnAcked, sname(f), (int)f->flowId);
  AckMsg a;
  startAck(f, &a);
  // The walk meets fewer entries than the ring has slots, so the table has room even if each of
  // them came from a different publisher.
  RangeRec recs[_MQCLIENT_FLOW_RING_SIZE];
  uint32_t used = 0;
  // Decides where a publisher's first range begins. With an empty history nothing older is open,
  // so the range can start at 0 and cover all that came before. With records in the history it
  // must start at the entry's own id, or it would acknowledge messages the application still
  // holds.
  bool history = !st->oldMsgList.empty();
  bool failed = false;
  // Sends the message if it has no room for another range and begins a new one; false means the
  // send failed and the walk must stop.
  auto flush = [&]() -> bool {
    if (!full(&a)) return true;
    if (writeAck(f, &a) != MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_sendAcks (%s) for session/flowId '%s'/%d could not send", reason,
                   sname(f), (int)f->flowId);
      return false;
    }
    startAck(f, &a);
    return true;
  };
  for (uint32_t i = start; i != st->msgRxIndex && !failed; i = nextIndex(i)) {
    const _mqClient_flowUnacked_t &e = st->ring[i];
    RangeRec *r = nullptr;
    for (uint32_t k = 0; k < used; ++k)
      if (recs[k].publisherId == e.publisherId) {
        r = &recs[k];
        break;
      }
    if (r == nullptr) {
      r = &recs[used++];
      *r = {0, 0, e.publisherId, 0};
    }
    bool acked = (e.flags & _MQCLIENT_UNACKED_APP_ACKED) != 0;
    bool sent = (e.flags & _MQCLIENT_UNACKED_ACK_SENT) != 0;
    if (r->state == 0) {
      if (acked && f->browser) {
        r->state = 1;
        if (!sent) addRange(f, &a, history ? e.msgId : 0, e.msgId, e.publisherId);
      } else if (acked) {
        r->state = 2;
        r->last = e.msgId;
        r->first = history ? e.msgId : 0;
      } else {
        r->state = 1;
      }
    } else if (r->state == 1) {
      // A browser flow stays in state 1 and writes ids one at a time. Neighbours are not joined,
      // since a range would also cover ids lying between them that the application never
      // acknowledged.
      if (acked && f->browser) {
        if (!sent) addRange(f, &a, e.msgId, e.msgId, e.publisherId);
      } else if (acked) {
        r->state = 2;
        r->first = r->last = e.msgId;
      }
    } else if (acked) {
      // Extends the open run. The ids need not be consecutive: what counts is that no open entry
      // of this publisher lies between them in the ring.
      r->last = e.msgId;
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_flow_sendAcks (%s) interim addAppAck: (%lld:%lld ) for session/flowId '%s'/%d",
                   reason, (long long)r->first, (long long)r->last, sname(f), (int)f->flowId);
      addRange(f, &a, r->first, r->last, r->publisherId);
      r->state = 1;
    }
    failed = !flush();
  }
  // Runs that reached the newest entry were never closed by an open one, so they are written here.
  // Room is made before each range because the loop above may have left the message full.
  for (uint32_t k = 0; k < used && !failed; ++k) {
    if (recs[k].state != 2) continue;
    failed = !flush();
    if (failed) break;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_flow_sendAcks (%s) final addAppAck: (%lld:%lld ) for session/flowId '%s'/%d",
                 reason, (long long)recs[k].first, (long long)recs[k].last, sname(f), (int)f->flowId);
    addRange(f, &a, recs[k].first, recs[k].last, recs[k].publisherId);
  }
  if (!failed) {
    // Sent even when it holds no range, as the header alone still tells the router lastMsgIdRx and
    // the window.
    if (writeAck(f, &a) == MQCLIENT_OK) {
      // Entries are marked only after the last message has gone out. If a send fails midway
      // nothing is marked, and the ranges already sent are repeated next time. The free slot at
      // msgRxIndex is skipped, as in the walk.
      for (uint32_t i = 0; i < _MQCLIENT_FLOW_RING_SIZE; ++i)
        if (i != st->msgRxIndex && (st->ring[i].flags & _MQCLIENT_UNACKED_APP_ACKED))
          st->ring[i].flags |= _MQCLIENT_UNACKED_ACK_SENT;
      // The window may have shrunk since the last time, as it does for a browser flow, so the
      // threshold follows it here.
      _mqClient_flow_recomputeThreshold(f);
      st->pendingAppAcks = 0;
      st->numUnAcked = 0;
      return;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_flow_sendAcks (%s) for session/flowId '%s'/%d could not send (final)",
                 reason, sname(f), (int)f->flowId);
  }
  // Reached only after a failed send. The counters were left alone, so when the timer expires it
  // finds work pending and tries again.
  _mqClient_flow_startAckTimer(f, "_mqClient_flow_sendAcks");
}

// Empties the history and frees its records. freeRecord erases the entry it is given, which is
// what moves the loop on. Records left in the second map alone are freed afterwards, so each one
// is deleted once.
void _mqClient_flow_freeHistory(_mqClient_flowAckState_t *st) {
  while (!st->oldMsgList.empty()) {
    auto it = st->oldMsgList.begin();
    const _mqClient_flowHistory_t *h = it->second;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Found entry in unacked history List: sdkMsgId: %lld, publisherId: 0x%x, msgId: %lld, ackRefCount: %d",
                 (long long)h->sdkMsgId, (unsigned)h->publisherId, (long long)h->msgId, (int)h->ackRefCount);
    freeRecord(st, it);
  }
  if (!st->oldMsgListByPubId.empty()) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Found a non-empty oldMsgListByPubId after iteration, after JLFA() oldMsgListByPubId = '%p'",
                 (void *)&st->oldMsgListByPubId);
    for (auto &kv : st->oldMsgListByPubId) delete kv.second;
    st->oldMsgListByPubId.clear();
  }
}

// Clears the ring, the counters and the history while the running number sdkMsgId carries on, so
// ids handed out later do not repeat earlier ones.
void _mqClient_flow_resetUnackedMsgLists(_mqClient_flow_t *f) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_flow_resetUnackedMsgLists: flowId %d (flow_p '%p'), session '%s'",
               (int)f->flowId, (void *)f, sname(f));
  _mqClient_flowAckState_t *st = &f->ack;
  for (auto &e : st->ring) e = kResetEntry;
  // Puts the write position back in step with the running number: with sdkMsgId at 1030 and 512
  // slots, the next message goes to slot 6.
  st->msgRxIndex = (uint32_t)(st->sdkMsgId % _MQCLIENT_FLOW_RING_SIZE);
  st->numUnAcked = 0;
  st->pendingAppAcks = 0;
  _mqClient_flow_freeHistory(st);
}

// Brings the receive side back to its starting point, under the flow mutex. The timer is stopped
// first, as there is nothing left for it to report.
void _mqClient_flow_resetAckState(_mqClient_flow_t *f) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_flow_stopAckTimer(f);
  _mqClient_flow_resetUnackedMsgLists(f);
  f->unackedWindow = f->maxUnacked;
  // With 0 here, a flow the router starts again from message 0 passes the order check in
  // _mqClient_flow_dispatchGdMsg instead of being dropped as a duplicate.
  f->lastMsgIdRx = 0;
  f->hasPartitionGroupId = false;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Handles a message that was received before; the caller holds the flow mutex. It gets no ring
// entry, but it is counted in numUnAcked so that the timer or the threshold leads to an
// acknowledgement and the router learns what has arrived.
void _mqClient_flow_onDuplicateLocked(_mqClient_flow_t *f, uint64_t msgId, int32_t publisherId) {
  f->ack.numUnAcked++;
  _mqClient_flow_startAckTimer(f, "_mqClient_flow_dispatchGdMsg");
  f->stats.duplicates++;
  f->session_p->flowInfo_p->duplicates++;
  // Only a settled message is acknowledged again. One the application still holds must wait, or
  // the router would take it as consumed too early.
  if (_mqClient_flow_findInOldUnackedList(&f->ack, msgId, publisherId, f->browser) == 0)
    _mqClient_flow_sendSingleAck(f, msgId, publisherId);
  if (f->ack.numUnAcked > f->AckThreshold) _mqClient_flow_sendAcks(f, "discard; ack threshold", false);
}

int _mqClient_flow_recordLocked(_mqClient_flow_t *f, uint64_t msgId, int32_t publisherId, uint16_t **refCount_pp,
                                bool *thresholdReached_p, uint64_t *appId_p) {
  // This entry is about to become the free slot, which the walk in _mqClient_flow_sendAcks leaves
  // out. If the application has acknowledged it and the router has not been told, the
  // acknowledgement has to go out before the index moves.
  const _mqClient_flowUnacked_t &n = f->ack.ring[nextIndex(f->ack.msgRxIndex)];
  if ((n.flags & _MQCLIENT_UNACKED_APP_ACKED) && !(n.flags & _MQCLIENT_UNACKED_ACK_SENT))
    _mqClient_flow_sendAcks(f, "full unacked list", true);
  return _mqClient_AddUnacked(f, msgId, publisherId, refCount_pp, thresholdReached_p, appId_p);
}

// False means the message was not taken by the application; without a flow handle there is nobody
// to give it to.
bool _mqClient_flow_deliverToApp(_mqClient_flow_t *f, mqClient_msg_t *m) {
  if (f->handle == nullptr) return false;
  return _mqClient_flow_deliverToCallbacks(f, f->handle, m->handle);
}

bool _mqClient_flow_deliverToCallbacks(_mqClient_flow_t *f, mqClient_opaqueFlow flowHandle, mqClient_opaqueMsg msg) {
  _mqClient_session_t *s = f->session_p;
  _mqClient_flowDispatchTarget_t target{};
  target.opaqueFlow = flowHandle;
  target.flowId = f->flowId;
  target.table = &f->dispatchTable;
  // The callback and its user pointer are copied together under the mutex, which is released
  // before the dispatch, so the application's code does not run with it held.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  target.rxMsgCallback = reinterpret_cast<_mqClient_topicRxCallbackFunc>(f->rxMsgCallback);
  target.rxUser_p = f->rxUser_p;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  target.topicDispatch = s->shared_p->props.topicDispatch;
  mqClient_msg_t *m = _mqClient_msg_lookup(msg);
  // The topic is looked up only if topic dispatch is switched on. Without it, or without a message
  // behind the handle, the dispatch gets a null topic of length 0.
  const char *topic = target.topicDispatch && m != nullptr ? _mqClient_msgTopic(m) : nullptr;
  return _mqClient_subscriptionStorage_dispatchFlowMsg(&s->subs, &target, _mqClient_msg_dispatchOps(), msg, topic,
                                                       topic != nullptr ? strlen(topic) : 0,
                                                       m != nullptr ? m->adMsgId : 0, nullptr);
}

// Checks a message against lastMsgIdRx before it is recorded. Each one names its own id and the id
// before it. With lastMsgIdRx at 10, (10,11) is accepted, (12,13) is dropped because something
// before it is missing, and (9,10) is a duplicate. Dropped and duplicate messages return 0; a
// nonzero result means the message could not be recorded.
int _mqClient_flow_dispatchGdMsg(_mqClient_flow_t *f, _mqClient_dmfParser_t *p, int32_t publisherId,
                                 bool *delivered_p) {
  mqClient_msg_t *m = p->rxMsg_p;
  // This id goes into the ring and the acknowledgement ranges: the publisher's own where there is
  // one, else the AD message id. The order check uses the AD message id in either case.
  uint64_t msgId = publisherId == -1 ? m->adMsgId : p->publisherMsgId;
  uint64_t prev = p->adPrevMsgId, last = f->lastMsgIdRx, id = m->adMsgId;
  if (delivered_p != nullptr) *delivered_p = false;
  if (f->txFlow_p != nullptr && !takenByTransaction(f, prev, id)) return 0;
  last = f->lastMsgIdRx;
  // A gap is not acknowledged and lastMsgIdRx does not move, so later messages beyond the gap are
  // dropped too until the missing one arrives.
  if (last < prev) {
    f->stats.outOfOrder++;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Session/flowId '%s'/%d received message (%lld,%lld) out of order, lastMsgIdRx = %lld",
                 sname(f), (int)f->flowId, (long long)prev, (long long)id, (long long)last);
    return 0;
  }
  if (last >= id && f->txFlow_p != nullptr) {
    // Already consumed in this transaction: the commit acknowledges it.
    f->stats.duplicates++;
    return 0;
  }
  if (last >= id) {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Discarding duplicate AD msgId %llu,  lastMsgIdRx %llu", (unsigned long long)id,
                 (unsigned long long)last);
    _mqClient_flow_onDuplicateLocked(f, msgId, publisherId);
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Received GD message %lld, adPrevMsgId %lld, publisherId %d, on flowId %d (flow_p '%p') session %s",
               (long long)id, (long long)prev, (int)publisherId, (int)f->flowId, (void *)f, sname(f));
  bool kept = false;
  int rc = _mqClient_flow_recordAndDeliver(f, m, msgId, publisherId, id, &kept);
  if (rc != 0) return rc;
  if (kept) p->taken = 1;
  if (delivered_p != nullptr) *delivered_p = true;
  return 0;
}

// Records a message and hands it to the application or to the transaction's queue. A
// newLastMsgIdRx of 0 marks a message outside the order check: lastMsgIdRx stays, and a due
// acknowledgement goes out before delivery. Takes the flow mutex itself and gives it up for the
// hand-over.
int _mqClient_flow_recordAndDeliver(_mqClient_flow_t *f, mqClient_msg_t *m, uint64_t msgId, int32_t publisherId,
                                    uint64_t newLastMsgIdRx, bool *kept_p) {
  *kept_p = false;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  if (f->txFlow_p != nullptr && newLastMsgIdRx != 0) {
    // Not acknowledged: the dispatcher thread records it in the
    // transaction as it hands it over, and the commit acknowledges it. A
    // message that cannot be queued is not taken, and lastMsgIdRx stays,
    // so that the router's next one shows the gap.
    _mqClient_transactedFlow_t *tf = f->txFlow_p;
    // The id must be in place before the message is queued, because another thread may pick it up
    // at once. The running number advances only after success, so a message that cannot be queued
    // uses up no number and gets its old id back.
    m->adMsgId = f->ack.sdkMsgId;
    if (_mqClient_transactedFlow_queueMsg(tf, m->handle, msgId, tf->epoch)) {
      f->ack.sdkMsgId++;
      f->lastMsgIdRx = newLastMsgIdRx;
      *kept_p = true;
    } else {
      m->adMsgId = msgId;
    }
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return 0;
  }
  bool threshold = false;
  uint64_t appId = 0;
  int rc = _mqClient_flow_recordLocked(f, msgId, publisherId, nullptr, &threshold, &appId);
  // lastMsgIdRx has not moved yet, so if the router sends this message again it is treated as new
  // and not as a duplicate.
  if (rc != 0) {
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
    return rc;
  }
  // A guaranteed message is acknowledged after the application has it, a
  // direct one of a cut-through flow before.
  bool ackFirst = newLastMsgIdRx == 0;
  // Set before any acknowledgement is built, since startAck puts this value in the header.
  if (!ackFirst) f->lastMsgIdRx = newLastMsgIdRx;
  if (threshold && ackFirst) _mqClient_flow_sendAcks(f, "ack threshold", true);
  // The application gets the id under which the message was recorded. It is written before the
  // hand-over, as the message may belong to the application afterwards.
  m->adMsgId = appId;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  *kept_p = _mqClient_flow_deliverToApp(f, m);
  if (threshold && !ackFirst) {
    _MQCLIENT_MUTEX_LOCK(&f->mutex);
    _mqClient_flow_sendAcks(f, "ack threshold", true);
    _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  }
  return 0;
}

// Settles what a finished commit covered. It takes the flow mutex itself. With consumed holding
// 11, 12 and 15 and inCommit at 2, n is 2, maxAck is 12, and 15 is left for the next transaction.
void _mqClient_flow_onCommitDoneLocked(_mqClient_flow_t *f) {
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  _mqClient_transactedFlow_t *tf = f->txFlow_p;
  // What the commit named is done; what was handed over meanwhile starts
  // the next transaction.
  uint32_t n = tf->inCommit < tf->consumed.size() ? tf->inCommit : (uint32_t)tf->consumed.size();
  uint64_t maxAck = n > 0 ? tf->consumed[n - 1] : 0;
  tf->consumed.erase(tf->consumed.begin(), tf->consumed.begin() + n);
  // The transaction holds its flows' messages in place of the
  // acknowledgement records, which stay empty for them; any record up to
  // the commit's last id is settled with it all the same.
  _mqClient_flowAckState_t *st = &f->ack;
  // The history is ordered by sdkMsgId, so begin() is the oldest record and the loop can stop at
  // the first one beyond maxAck.
  while (!st->oldMsgList.empty() && st->oldMsgList.begin()->second->msgId <= maxAck) {
    const _mqClient_flowHistory_t *h = st->oldMsgList.begin()->second;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Found entry in unacked history List: skdMsgId: %llx, publisherId: 0x%x, msgId: %lld, ackRefCount: %d",
                 (unsigned long long)h->sdkMsgId, (unsigned)h->publisherId, (long long)h->msgId, (int)h->ackRefCount);
    freeRecord(st, st->oldMsgList.begin());
  }
  for (_mqClient_flowUnacked_t &e : st->ring) {
    // An id of 0 belongs to a slot that was reset or never filled, which must not lower
    // pendingAppAcks.
    if (e.msgId == 0 || e.msgId > maxAck) continue;
    e = kResetEntry;
    if (st->pendingAppAcks > 0) st->pendingAppAcks--;
  }
  tf->inCommit = 0;
  tf->rollbackOnly = false;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Prepares the flow to receive everything again after a rollback. The queue is emptied and the
// flow's state is changed without holding the flow mutex, which is taken twice around those steps
// for the flow's own fields.
void _mqClient_flow_onRollbackDoneLocked(_mqClient_flow_t *f) {
  _mqClient_transactedFlow_t *tf = f->txFlow_p;
  _mqClient_transactedSession_t *ts = tf->ts_p;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_flow_onRollbackDoneLocked: flowId %d (flow_p '%p'), txFlow_p '%p', txSessionId %d, session '%s'",
               (int)f->flowId, (void *)f, (void *)tf, (int)ts->transactedSessionId, sname(f));
  // What waits for the application, or is on its way to it, was rolled
  // back with the rest: the router sends it all again, from message 0.
  _mqClient_transactedSession_flushQueued(ts, tf);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Messages are queued together with the epoch of their time, so raising it sets those from
  // before the rollback apart from the ones that follow.
  tf->epoch++;
  tf->consumed.clear();
  tf->inCommit = 0;
  tf->rollbackOnly = false;
  f->lastMsgIdRx = 0;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  // From here takenByTransaction drops messages until one arrives whose previous id is 0.
  // lastMsgIdRx is already 0 by then, so that message passes the order check.
  _mqClient_transactedSession_updateFlowStateLocked(tf, 1);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Carries the lastMsgIdRx of 0 set above to the router. It is sent with final because there may
  // be nothing else to acknowledge.
  _mqClient_flow_sendAcks(f, "rollback done", true);
  f->ack.pendingAppAcks = 0;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Entry point for a parsed guaranteed message, or a direct one for the cut-through flow. Returns
// -1 only if a required field is missing or the later dispatch fails; a message for an unknown
// flow, or for one not in transfer, is counted as discarded and gives 0.
int _mqClient_flow_rxAdMsg(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  mqClient_msg_t *m = p->rxMsg_p;
  bool noFlowId = !(p->rxFlags & _MQCLIENT_RX_FLAG_FLOW_ID);
  bool noPrev = !(p->rxFlags & _MQCLIENT_RX_FLAG_AD_PREV_MSG_ID);
  if (noFlowId)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR, "No FlowID in AD PubMsg on session '%s', %s",
                       s->logName, _mqClient_getSessionDescription(s));
  if (noPrev)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "No previous MsgId in AD PubMsg on session '%s', %s", s->logName,
                       _mqClient_getSessionDescription(s));
  // Both fields are tested before leaving, so a message that lacks both has each error reported.
  if (noFlowId || noPrev) return -1;
  if (!(m->msgFlags & _MQCLIENT_MSG_FLAGS_AD_MSG_ID)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "No MsgId in AD PubMsg on session/flowId '%s'/%d, %s", s->logName, (int)p->flowId,
                       _mqClient_getSessionDescription(s));
    return -1;
  }
  // The id it is delivered by: the ack id the router gave it, or the one
  // of its replication mate, over its AD message id.
  if (m->intFlags & _MQCLIENT_MSG_INT_AD_ACK_ID)
    m->deliveryId = m->adAckMsgId;
  else if (m->intFlags & _MQCLIENT_MSG_INT_REPL_MATE_ACK_ID)
    m->deliveryId = m->adReplMateAckMsgId;
  else
    m->deliveryId = m->adMsgId;
  // Guaranteed messages find their flow by the id they carry. Direct ones go to the session's one
  // cut-through flow, whatever flow id is in the header.
  bool guaranteed = (m->msgFlags & _MQCLIENT_MSG_FLAGS_ASSURED) != 0;
  _mqClient_flowInfo_t *fi = s->flowInfo_p;
  _MQCLIENT_MUTEX_LOCK(&fi->idMutex);
  _mqClient_flow_t *f = nullptr;
  if (guaranteed) {
    auto it = fi->byId.find((int32_t)p->flowId);
    if (it != fi->byId.end()) f = it->second;
  } else {
    f = fi->cutThroughFlow;
  }
  _MQCLIENT_MUTEX_UNLOCK(&fi->idMutex);
  const char *kind = guaranteed ? "GM" : "Direct";
  if (f == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Discarding %s message, Flow not found flow %d flags %d", kind, (int)p->flowId,
                 (int)p->rxFlags);
    fi->rxDiscards++;
    return 0;
  }
  // A spooler that changed says so in the header; the flow's id of it is
  // stamped on the message, with the mark the endpoint's behaviour asks for.
  if ((p->rxFlags & _MQCLIENT_RX_FLAG_SPOOLER_ID) && f->hasSpoolerId) f->spoolerUniqueId = p->spoolerUniqueId;
  // Both marks are cleared first, so that in the end they reflect this flow alone and nothing the
  // message carried before.
  m->intFlags &= ~(_MQCLIENT_MSG_INT_SPOOLER_ID | _MQCLIENT_MSG_INT_ENDPOINT_BEHAVIOUR);
  m->spoolerUniqueId = f->hasSpoolerId ? f->spoolerUniqueId : 0;
  if (f->hasSpoolerId) m->intFlags |= _MQCLIENT_MSG_INT_SPOOLER_ID;
  if (f->endpointBehaviour) m->intFlags |= _MQCLIENT_MSG_INT_ENDPOINT_BEHAVIOUR;
  // Data is taken as a sign that the flow has become active. The event is delivered ahead of the
  // message, and the transfer state is tested only after it.
  if (_mqClient_flow_inState(f, "FlowXferInactive")) {
    _mqClient_flow_deliverEvent(f, FlowActiveIndication, nullptr);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Received data before active indication for session/flowId '%s'/%d", s->logName,
                 (int)f->flowId);
  }
  if (!_mqClient_flow_inState(f, "FlowXfer")) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Discarding %s message, Flow not in XFER state, found flow in state '%s'", kind,
                 f->fsm.current->name);
    fi->rxDiscards++;
    return 0;
  }
  uint64_t bytes = (uint64_t)p->headerLen + p->payloadLen;
  // Counted before the order check, so duplicates and out-of-order messages are included in these
  // totals.
  if ((m->msgFlags & _MQCLIENT_MSG_FLAGS_DELIVERY_MODE_MASK) == _MQCLIENT_MSG_FLAGS_PERSISTENT) {
    f->stats.persistentMsgsRx++;
    f->stats.persistentBytesRx += bytes;
  } else {
    f->stats.nonPersistentMsgsRx++;
    f->stats.nonPersistentBytesRx += bytes;
  }
  if (f->forwardingMode == 2) return _mqClient_flow_ctpDispatch(f, p);
  // A publisher id of -1 makes the AD message id serve both for the order check and for the
  // acknowledgement.
  return _mqClient_flow_dispatchGdMsg(f, p, -1, nullptr);
}
