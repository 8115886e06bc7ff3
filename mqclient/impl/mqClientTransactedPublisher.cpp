// The publisher of a transacted session: opening its flow on the router,
// its state changes, and the hooks the publisher flow calls once it has
// released its mutex, through which a commit waits until every message of
// the transaction has been written (and any retransmission has ended).
#include "mqClientDmfAdCtl.h"
#include "mqClientHandle.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

_mqClient_transactedSessionInfo_t *infoOf(_mqClient_transactedSession_t *ts) { return ts->session_p->txInfo_p.load(); }

// True for a plain commit alone: a commit before close or a rollback does not count, so the hooks
// below leave those as they are.
bool committing(const _mqClient_transactedSession_t *ts) { return ts->state == _MQCLIENT_TXS_COMMIT; }

}  // namespace

// Needs the info mutex held, since it fills the outbox; a later flush writes the request. Without
// a publisher, or with one already in data transfer, it returns 0 and asks for nothing, so a
// repeated resume does not open the flow twice.
int _mqClient_createAndSendFlowOpenLocked(_mqClient_transactedSession_t *ts) {
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  _mqClient_session_t *s = ts->session_p;
  if (f == nullptr || _mqClient_pubFlow_isDataXfer(f)) return 0;
  // The open of the transacted session uses the same timer id. Starting a new timer over a running
  // one would lose the old id, and the old timer could no longer be stopped.
  _mqClient_transactedSession_stopTimer(ts, &ts->requestTimerId);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_createAndSendFlowOpenLocked:  OpenFlow request, transactedSessionId %d, session '%s'",
               (int)ts->transactedSessionId, s->logName);
  // Kind 10 tells the shared timeout callback that a flow open went unanswered: it then fails the
  // session, where kind 0 sends the open again.
  ts->pendingKind = 10;
  if (mqClient_context_startTimer(_mqClient_handleToOpaque(s->context_p->handle), MQCLIENT_CONTEXT_TIMER_ONE_SHOT,
                                  ts->requestTimeoutMs, _mqClient_transactedSessionRequestTimeoutCallback, _mqClient_handleToOpaque(ts->handle),
                                  &ts->requestTimerId) != MQCLIENT_OK) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "_mqClient_createAndSendFlowOpenLocked for session '%s' could not start transacted session "
                       "request timer",
                       s->logName);
    return -1;
  }
  _mqClient_dmfTxSession_t tx;
  tx.transactedSessionId = ts->transactedSessionId;
  tx.flowOpenCounter = ts->flowOpenCounter;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  tx.pubFlow.isInit = _mqClient_pubFlow_isInit(f);
  tx.pubFlow.lastMsgIdSent = f->lastMsgIdSent;
  tx.pubFlow.windowSize = f->windowSize;
  tx.pubFlow.flowName = f->flowName;
  tx.pubLastAcked = f->lastMsgIdAcked;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  char buf[600];
  uint32_t len = 0;
  _mqClient_dmf_buildTxFlowOpen(buf, &len, &s->dmf, &tx);
  // The counter is read back after the build, so the value the builder leaves in tx is the one the
  // next open starts from.
  ts->flowOpenCounter = tx.flowOpenCounter;
  infoOf(ts)->outbox.emplace_back(buf, len);
  return 0;
}

// Stores the state under the flow's mutex, then acts only when the publisher leaves a waiting
// state. UNBOUND to DATA_XFER counts as a sync-up event, which may send a pending commit;
// DATA_XFER to UNBOUND, as when the session goes down, is stored and nothing else follows.
void _mqClient_transactedSession_updatePublisherStateLocked(_mqClient_transactedSession_t *ts, int32_t newState) {
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  if (f == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  int32_t old = f->state;
  f->state = newState;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_transactedSession_updatePublisherStateLocked: oldState=%d, newState=%d, session '%s', "
               "transactedSessionNum %d",
               (int)old, (int)newState, ts->session_p->logName, (int)ts->transactedSessionNum);
  // A new publisher starts in INIT, a resumed one in UNBOUND: both wait
  // for the router's answer.
  bool wasWaiting = old == _MQCLIENT_PUBFLOW_UNBOUND || old == _MQCLIENT_PUBFLOW_INIT;
  if (!wasWaiting || newState == old) return;
  if (newState == _MQCLIENT_PUBFLOW_DATA_XFER) _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(ts);
  // While a commit or rollback is being decided, its own answer wakes the waiters, so reaching
  // transfer state does not. NOT_SUPPORTED wakes them in any state.
  bool deciding = ts->state == _MQCLIENT_TXS_COMMIT || ts->state == _MQCLIENT_TXS_ROLLBACK ||
                  ts->state == _MQCLIENT_TXS_MUST_ROLLBACK;
  if (!deciding || newState == _MQCLIENT_PUBFLOW_NOT_SUPPORTED)
    _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_updatePublisherStateLocked");
}

// Takes the info mutex and then the flow's, the order used throughout. A caller still holding the
// flow's mutex would turn that order round and could deadlock.
void _mqClient_transactedSession_pubCallback(_mqClient_transactedSession_t *ts) {
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  if (f == nullptr) return;
  _mqClient_session_t *s = ts->session_p;
  _MQCLIENT_MUTEX_LOCK(&infoOf(ts)->mutex);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // Both answers are read under one hold of the mutex, so they describe the same moment.
  bool flushed = _mqClient_pubFlow_isLastQueuedSent(f);
  bool retrans = _mqClient_pubFlow_isRetransmitting(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "_mqClient_transactedSession_pubCallback. tr session state: %d, substate: %d, flushed: %d, retrans: %d",
               (int)ts->state, (int)ts->substate, flushed ? 1 : 0, retrans ? 1 : 0);
  // Substate 1 waits for the last queued message to be written, 2 for a retransmission to end, 3
  // for the router's answer, and 0 waits for nothing.
  if (committing(ts) && ts->substate == 1) {
    if (!flushed) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Still waiting for window to flush before commit.");
    } else {
      // The window is written; a retransmission still running holds the
      // commit until it ends.
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "All messages published, initial commit was waiting for this.");
      if (retrans) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                     "In retransmit mode after window flush for commit, waiting for that to complete.");
        ts->substate = 2;
      } else {
        // Must be 0 before the call, which holds back a commit at 1 or 2. If the router is not
        // synced up yet nothing is sent, and the last sync-up event tries again.
        ts->substate = 0;
        _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(ts);
      }
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&infoOf(ts)->mutex);
  _mqClient_transactedSession_flush(s);
}

// Second half of the wait begun at substate 2, whether pubCallback, a retransmit request or the
// start of the commit set it. At any other substate only the flush runs.
void _mqClient_transactedSession_onRetransmitDone(_mqClient_transactedSession_t *ts) {
  _mqClient_session_t *s = ts->session_p;
  _MQCLIENT_MUTEX_LOCK(&infoOf(ts)->mutex);
  if (committing(ts) && ts->substate == 2) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Retransmit complete, sending commit. (most likely resending unless witheld after flush.)");
    ts->substate = 0;
    _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(ts);
  }
  _MQCLIENT_MUTEX_UNLOCK(&infoOf(ts)->mutex);
  _mqClient_transactedSession_flush(s);
}

// Gives up the commit in flight when the router asks for messages again: either they can still be
// resent and a new commit follows, or the publisher is marked rollback only and the commit goes at
// once.
void _mqClient_transactedSession_onRetransmitRequest(_mqClient_transactedSession_t *ts, uint64_t msgId) {
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  if (f == nullptr) return;
  _mqClient_session_t *s = ts->session_p;
  _MQCLIENT_MUTEX_LOCK(&infoOf(ts)->mutex);
  if (!committing(ts) || ts->substate != 3) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stray retransmit request, nothing to do.");
    _MQCLIENT_MUTEX_UNLOCK(&infoOf(ts)->mutex);
    return;
  }
  // The commit in flight names messages the router lacks: it is answered
  // by a new one, once they are there.
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stopping the c/r timer due to Retransmit request.");
  _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
  // The next commit carries a new tag, which keeps its answer apart from one to the request given
  // up here.
  _mqClient_transactedSession_advanceCrTag(ts);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Advanced c/r correlationTag to %d", (int)ts->crCorrelationTag);
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  bool empty = _mqClient_pubFlow_isWindowEmpty(f);
  uint64_t firstUnacked = _mqClient_pubFlow_getFirstUnAckedId(f);
  // With 10 as the first unacknowledged id, a request naming 9 passes, as 9 + 1 is still in the
  // window; one naming 8 is too old, because message 9 has left it.
  bool tooOld = empty || msgId + 1 < firstUnacked;
  if (tooOld) _mqClient_pubFlow_setRollbackOnly(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  if (tooOld) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Marking flow rollbackOnly");
    if (empty)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Retransmit request while waiting for commit response is asking for old msgID %lld  while the "
                   "window is empty. ",
                   (long long)msgId);
    else
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                   "Retransmit request while waiting for commit response is asking for old msgID %lld  while "
                   "_mqClient_pubFlow_getFirstUnAckedId is %lld.",
                   (long long)msgId, (long long)firstUnacked);
    ts->substate = 0;
    _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(ts);
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Retransmit request while waiting for commit response noted.");
    // onRetransmitDone sends the new commit from here.
    ts->substate = 2;
  }
  _MQCLIENT_MUTEX_UNLOCK(&infoOf(ts)->mutex);
  _mqClient_transactedSession_flush(s);
}

// The state is tested as well as the substate, because a close leaves the substate at 3. At 1 and
// 2 it answers false: there the commit is itself waiting for messages to go out.
bool _mqClient_transactedSession_isRetransmitInhibited(const _mqClient_transactedSession_t *ts) {
  int32_t st = ts->state;
  return ts->substate == 3 && (st == _MQCLIENT_TXS_COMMIT || st == _MQCLIENT_TXS_ROLLBACK ||
                               st == _MQCLIENT_TXS_MUST_ROLLBACK || st == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE);
}

void _mqClient_transactedSession_pubFlowsEvent(_mqClient_session_t *s, int32_t event) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  // Collected under the mutex, raised without it: the flows' hooks take it.
  // Only the context thread destroys transacted sessions, and this runs on it.
  std::vector<_mqClient_pubFlow_t *> flows;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // Only bound transacted sessions are reached; a publisher on the unbound list does not get the
  // event.
  for (auto &e : info->activeSessionList)
    if (e.second->pubFlow_p != nullptr) flows.push_back(e.second->pubFlow_p);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  for (auto *f : flows) _mqClient_pubFlow_handleEvent(f, event);
}
