// Transacted sessions: the session's bookkeeping and its fan-out of
// session up, down, reset and destroy, the transacted session's state
// machine, its requests with their timers, and the application's calls.
// The router's answers are handled in mqClientTransactionResponse.cpp.
#include "mqClientTransactedSession.h"

#include <sched.h>
#include <strings.h>

#include <climits>
#include <cstring>

#include "mqClientDmfAdCtl.h"
#include "mqClientFlow.h"
#include "mqClientHandle.h"
#include "mqClientSessionInt.h"
#include "mqClientTransacted.h"

std::atomic<int> _mqClient_txRecordCount::alive{0};

namespace {

// Timers and posted commands carry the handle, not the pointer, so one that runs after the
// transacted session has gone finds null here and stops.
_mqClient_transactedSession_t *tsLookup(const void *opaque) {
  return static_cast<_mqClient_transactedSession_t *>(
      _mqClient_handleLookup(opaque, _MQCLIENT_HANDLE_TRANSACTED_SESSION));
}

_mqClient_transactedSessionInfo_t *infoOf(_mqClient_transactedSession_t *ts) { return ts->session_p->txInfo_p.load(); }

mqClient_opaqueContext contextOf(_mqClient_session_t *s) { return _mqClient_handleToOpaque(s->context_p->handle); }

// What each sub flow consumed in the transaction in progress, for the
// commit: taken once per commit (its resends name the same messages);
// what is handed over after it belongs to the next transaction.
void fillSubFlows(_mqClient_transactedSession_t *ts, _mqClient_dmfTxSession_t *tx) {
  // The unbind-pending flows are included, since what they consumed belongs to this transaction
  // too.
  for (auto *list : {&ts->subFlows, &ts->unbindPending})
    for (_mqClient_transactedFlow_t *tf : *list) {
      _mqClient_flow_t *f = tf->flow_p;
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      // With 5, 6 and 7 consumed the count becomes 3, minAck 5 and maxAck 7. If 8 is handed over
      // before a resend, the count stays 3 and the resend still ends at 7.
      if (tf->inCommit == 0) tf->inCommit = (uint32_t)tf->consumed.size();
      _mqClient_dmfTxFlowAck_t a{};
      a.flowId = (uint32_t)f->flowId;
      a.msgCount = tf->inCommit;
      // front() on an empty vector is undefined, so a flow that consumed nothing leaves the two
      // ids at their initial values.
      if (a.msgCount > 0) {
        a.minAck = tf->consumed.front();
        a.maxAck = tf->consumed[a.msgCount - 1];
      }
      a.lastMsgIdRx = f->lastMsgIdRx;
      a.window = f->window;
      a.rollbackOnly = tf->rollbackOnly;
      a.inXferState = _mqClient_flow_isInXferState(f);
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      tx->flows.push_back(a);
    }
}

// Copies the record into the form the message builders take. Only a commit passes true: an open or
// a rollback must not fix the sub flows' counts, because fillSubFlows keeps the first one it
// takes. Without a publisher the publisher fields keep their defaults.
void fillDmf(_mqClient_transactedSession_t *ts, _mqClient_dmfTxSession_t *tx, bool commit = false) {
  tx->name = ts->name;
  tx->transactedSessionId = ts->transactedSessionId;
  tx->transactionId = ts->transactionId;
  tx->state = ts->state;
  // Opens are matched by the transacted session's number, commits and rollbacks by a tag that
  // advances.
  tx->openCorrTag = ts->transactedSessionNum;
  tx->commitCorrTag = ts->crCorrelationTag;
  tx->flowOpenCounter = ts->flowOpenCounter;
  tx->hasPublisher = ts->hasPublisher;
  if (commit) fillSubFlows(ts, tx);
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  if (f == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  tx->pubFlowId = f->flowId;
  tx->pubNumMsgSent = f->numMsgSent;
  tx->pubLastMsgIdSent = f->lastMsgIdSent;
  tx->pubRollbackOnly = f->rollbackOnly != 0;
  tx->pubFlow.isInit = f->state == _MQCLIENT_PUBFLOW_INIT;
  tx->pubFlow.lastMsgIdSent = f->lastMsgIdSent;
  tx->pubFlow.windowSize = f->windowSize;
  tx->pubFlow.flowName = f->flowName;
  tx->pubLastAcked = f->lastMsgIdAcked;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
}

// Copies the bytes, so the caller's stack buffer may go. Nothing is written until flush runs
// without the info mutex, so each path that queues has to end in a flush.
void queueWrite(_mqClient_transactedSession_t *ts, const char *buf, uint32_t len) {
  infoOf(ts)->outbox.emplace_back(buf, len);
}

void crTimeoutCallback(mqClient_opaqueContext, void *user_p);
void closeResendTimeout(mqClient_opaqueContext, void *user_p);

}  // namespace

// ---- bookkeeping ----

_mqClient_transactedSessionInfo_t *_mqClient_transactedSessionInfo_get(_mqClient_session_t *s) {
  // Creates the info on first use. The acquire load pairs with the release store below: a thread
  // that sees the pointer also sees its mutex initialised, without taking the shared mutex.
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load(std::memory_order_acquire);
  if (info != nullptr) return info;
  _MQCLIENT_MUTEX_LOCK(&s->shared_p->mutex);
  // Another thread may have created it between the first look and the lock; without this second
  // look one of two infos would be lost along with what was put in it.
  info = s->txInfo_p.load();
  if (info == nullptr) {
    info = new (std::nothrow) _mqClient_transactedSessionInfo_t();
    // An info without a working mutex is not published. The caller gets null, and a later call
    // starts afresh.
    if (info != nullptr && _mqClient_mutexInit(&info->mutex) != 0) {
      delete info;
      info = nullptr;
    }
    if (info != nullptr) s->txInfo_p.store(info, std::memory_order_release);
  }
  _MQCLIENT_MUTEX_UNLOCK(&s->shared_p->mutex);
  return info;
}

void _mqClient_transactedSessionInfo_free(_mqClient_session_t *s) {
  // The pointer is taken out first, so later callers find null. Nobody may still hold or wait for
  // the mutex, as it is destroyed next.
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.exchange(nullptr);
  if (info == nullptr) return;
  _mqClient_mutexDestroy(&info->mutex);
  delete info;
}

// Does what was queued under the info mutex, once that mutex is free: first the writes in the
// order they were queued, then the binds, then the destroys. The caller must not hold the mutex.
void _mqClient_transactedSession_flush(_mqClient_session_t *s) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  std::vector<std::string> out;
  std::vector<mqClient_opaqueFlow> flows, ended;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // Swapping empties the shared lists in the same hold, so two threads flushing at once cannot
  // send one message twice.
  out.swap(info->outbox);
  flows.swap(info->flowsToBind);
  ended.swap(info->flowsToDestroy);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  for (auto &m : out) _mqClient_sendControlMsg(&s->channel, m.data(), (uint32_t)m.size());
  // Outside the mutex: a bind whose write fails runs the session-down
  // fan-out, and a destroy takes the mutex itself.
  _mqClient_flow_transactedSessionUp(s, flows);
  for (mqClient_opaqueFlow h : ended) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_transactedSession_onCommitDoneLocked calling _mqClient_internal_flow_destroy for (unbindpending) flow_p %p ",
                 h);
    _mqClient_internal_flow_destroy(h);
  }
}

// ---- small steps (info mutex held) ----

void _mqClient_transactedSession_wake(_mqClient_transactedSession_t *ts, const char *caller) {
  _mqClient_condition_releaseBlockedWaiters(&ts->replyCond, caller);
}

// An invalid id means no timer is running, and nothing is done. The timeout callbacks set their id
// to invalid first, so a one-shot timer that has fired is not stopped again.
void _mqClient_transactedSession_stopTimer(_mqClient_transactedSession_t *ts, mqClient_context_timerId_t *id) {
  if (*id != MQCLIENT_CONTEXT_TIMER_ID_INVALID) mqClient_context_stopTimer(contextOf(ts->session_p), id);
}

void _mqClient_transactedSession_stopTimers(_mqClient_transactedSession_t *ts) {
  _mqClient_transactedSession_stopTimer(ts, &ts->requestTimerId);
  _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
}

// Copies the last error as it stands, so it has to come right after the call that set it; anything
// between could replace the error.
void _mqClient_transactedSession_setError(_mqClient_transactedSession_t *ts) {
  ts->lastError = *mqClient_getLastErrorInfo();
}

void _mqClient_transactedSession_setOkRecord(_mqClient_transactedSession_t *ts) {
  ts->lastError = mqClient_errorInfo_t{};
  ts->lastError.responseCode = 200;
}

// May be called twice: a transacted session already on the unbound list is not added again. The
// active entry is removed only if it is this very record, as the id may by then name another one.
void _mqClient_transactedSession_moveToUnbound(_mqClient_transactedSession_t *ts) {
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  auto it = info->activeSessionList.find(ts->transactedSessionId);
  if (it != info->activeSessionList.end() && it->second == ts) info->activeSessionList.erase(it);
  for (auto *x : info->unboundSessionList)
    if (x == ts) return;
  info->unboundSessionList.push_front(ts);
}

// Raises the reconnected event that withholdReconnected kept back, once the unbound list is empty.
// The flag is cleared first, so one reconnection raises it once. The info mutex must be held.
void _mqClient_transactedSession_raiseWithheld(_mqClient_session_t *s) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr || !info->reconnectedWithheld || !info->unboundSessionList.empty()) return;
  info->reconnectedWithheld = false;
  std::string text = info->reconnectedInfo;
  // Raised on the context thread; the event callback must not run under
  // the mutex, so it goes through the session's queued events.
  _mqClient_sendSessionEvent(s, MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE, 0, text.c_str(), nullptr, true);
}

// 41 becomes 42, and 0xFFFFFF becomes 1. A resend after a timeout does not come through here, so
// it keeps its tag.
void _mqClient_transactedSession_advanceCrTag(_mqClient_transactedSession_t *ts) {
  // 24 bits, never 0.
  ts->crCorrelationTag = ts->crCorrelationTag >= 0xFFFFFF ? 1 : ts->crCorrelationTag + 1;
  ts->expectedTag = ts->crCorrelationTag;
}

// Counts down what a reconnection still has to restore. With two sub flows the count starts at 3:
// the publisher, or the open's answer without one, and each flow's bind. The third event brings it
// to 0 and sends a commit or rollback that was waiting.
void _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(_mqClient_transactedSession_t *ts) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock: %d, txSessionNum %d, for "
               "session '%s'",
               (int)ts->expectedSyncUpEvents, (int)ts->transactedSessionNum, ts->session_p->logName);
  // The count is -1 while the session is down and 0 once all is restored. A late event in either
  // case must not send the request again.
  if (ts->expectedSyncUpEvents <= 0) return;
  if (--ts->expectedSyncUpEvents != 0) return;
  int32_t st = ts->state;
  if (st == _MQCLIENT_TXS_COMMIT || st == _MQCLIENT_TXS_ROLLBACK || st == _MQCLIENT_TXS_MUST_ROLLBACK ||
      st == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Resending commit/rollback after reconnect.");
  // Safe to call in the open state, where there is no request to send.
  _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(ts);
}

namespace {

// What follows an answered open: sub flows are queued for binding and the publisher's flow is
// opened. Resetting the attempts gives the next open its full number of tries. Needs the info
// mutex and a flush afterwards, which does the binding.
void resumeSteps(_mqClient_transactedSession_t *ts) {
  ts->requestAttempts = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_flow_transactedSessionUpLocked called.");
  std::vector<mqClient_opaqueFlow> live = _mqClient_transactedSession_subFlowHandles(ts, true);
  std::vector<mqClient_opaqueFlow> &bind = infoOf(ts)->flowsToBind;
  bind.insert(bind.end(), live.begin(), live.end());
  // Without a publisher the answer itself is the sync-up event; with one,
  // the publisher reaching its transfer state is.
  if (ts->hasPublisher)
    _mqClient_createAndSendFlowOpenLocked(ts);
  else
    _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(ts);
}

// What a commit must wait for: 1 the publisher's last queued message is
// not written yet, 2 it is retransmitting, else 0.
int32_t substateFromPublisher(_mqClient_transactedSession_t *ts) {
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  if (f == nullptr) return 0;
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // The unwritten case comes first because pubCallback looks at retransmission itself once the
  // window is written, so a publisher in both conditions goes from 1 to 2 and neither wait is
  // skipped.
  int32_t sub = !_mqClient_pubFlow_isLastQueuedSent(f) ? 1 : _mqClient_pubFlow_isRetransmitting(f) ? 2 : 0;
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  return sub;
}

// The end of a transaction (kind 1 committed, 2 rolled back): the
// publisher and every sub flow settle it, and the sub flows that waited
// for it go (once the mutex is released).
void transactionEnded(_mqClient_transactedSession_t *ts, int32_t kind) {
  // The info mutex stays held while the publisher and the flows settle, so the two lists cannot
  // change under the loop.
  if (ts->pubFlow_p != nullptr) _mqClient_pubFlow_transactionDone(ts->pubFlow_p, kind);
  for (auto *list : {&ts->subFlows, &ts->unbindPending})
    for (_mqClient_transactedFlow_t *tf : *list) {
      if (kind == 1)
        _mqClient_flow_onCommitDoneLocked(tf->flow_p);
      else
        _mqClient_flow_onRollbackDoneLocked(tf->flow_p);
    }
  // Only the handles are queued: destroying a flow takes the info mutex, which is held here, so
  // flush does it later. These are the handles given to the flows when they began to wait, not the
  // application's.
  std::vector<mqClient_opaqueFlow> &ended = infoOf(ts)->flowsToDestroy;
  for (_mqClient_transactedFlow_t *tf : ts->unbindPending) ended.push_back(tf->flow_p->handle);
}

// The sub flows waiting for the end of the transaction will not bind
// again after a reconnection that ended it: each counts as its sync-up.
void syncUpPending(_mqClient_transactedSession_t *ts) {
  // sessionUp counted these flows on top of its own 1, so without these steps the count would not
  // come down to 0 and a later commit would be held back.
  for (size_t i = 0; i < ts->unbindPending.size(); ++i) _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(ts);
}

void notice(_mqClient_transactedSession_t *ts, int32_t oldState, int32_t newState, int32_t trigger) {
  MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "state change (oldState=%d, newState=%d), trigger =%d on session '%s', "
                                    "transactedSessionNum %d",
               (int)oldState, (int)newState, (int)trigger, ts->session_p->logName, (int)ts->transactedSessionNum);
}

}  // namespace

// One place for state changes, under the info mutex. As used here, trigger 0 is an open answered
// as new, 1 a resume, 2 a close, 3 and 5 a commit done, 4 and 6 a rollback done, 7 a commit turned
// into a rollback. Triggers 3 and 4 belong to a reconnection, so they also run the resume steps.
// Some triggers count for more than newState.
void _mqClient_transactedSession_updateSessionState(_mqClient_transactedSession_t *ts, int32_t newState,
                                                    int32_t trigger) {
  int32_t old = ts->state;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "transacted session state change (oldState=%d, newState=%d), trigger =%d on session '%s', "
               "transactedSessionNum %d",
               (int)old, (int)newState, (int)trigger, ts->session_p->logName, (int)ts->transactedSessionNum);
  // Handled before the switch: a close wins over any state, even MUST_ROLLBACK, which refuses
  // other closes.
  if (trigger == 2) {
    // Closed, whatever it was doing; then as any other close from the
    // state it was in.
    ts->state = _MQCLIENT_TXS_CLOSED;
    ts->outcome = _MQCLIENT_TXS_OUTCOME_NONE;
    _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_updateSessionState");
    if (old == _MQCLIENT_TXS_OPEN || old == _MQCLIENT_TXS_COMMIT || old == _MQCLIENT_TXS_ROLLBACK)
      _mqClient_transactedSession_postCloseNotices(ts);
    else if (old == _MQCLIENT_TXS_CLOSED || old == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE || old == _MQCLIENT_TXS_CLOSING)
      notice(ts, old, _MQCLIENT_TXS_CLOSED, trigger);
    return;
  }
  switch (old) {
    case _MQCLIENT_TXS_NEW:
      // The first open leads to OPEN whatever newState says.
      if (trigger == 0) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Unbound, trigger New.");
        ts->state = _MQCLIENT_TXS_OPEN;
        resumeSteps(ts);
        // Without a publisher the open is complete and its waiter may go on. With one, the waiter
        // is woken when the publisher leaves its waiting state.
        if (!ts->hasPublisher) _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_updateSessionState");
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                     "Unrecognized trigger state (oldState=%d), trigger =%d on session '%s', transactedSessionNum %d",
                     (int)old, (int)trigger, ts->session_p->logName, (int)ts->transactedSessionNum);
      }
      return;
    case _MQCLIENT_TXS_OPEN:
      // Open to open is a reconnection with no commit or rollback under way; bindings are
      // restored, and trigger 4 adds an error to the log.
      if (newState == _MQCLIENT_TXS_OPEN) {
        if (trigger == 4)
          MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                       "Transaction (new transaction %d) was rolled back by the router, session '%s', "
                       "transactedSessionNum %d",
                       (int)ts->transactionId, ts->session_p->logName, (int)ts->transactedSessionNum);
        resumeSteps(ts);
      } else if (newState == _MQCLIENT_TXS_CLOSED) {
        ts->state = _MQCLIENT_TXS_CLOSED;
        _mqClient_transactedSession_postCloseNotices(ts);
      } else if (newState == _MQCLIENT_TXS_COMMIT || newState == _MQCLIENT_TXS_ROLLBACK ||
                 newState == _MQCLIENT_TXS_MUST_ROLLBACK) {
        // Only the state and what to wait for are set. The request is sent by
        // commitRollbackRequestIfNeededWithLock, which reads the substate chosen here.
        ts->state = newState;
        ts->substate = substateFromPublisher(ts);
      } else {
        ts->state = newState;
        notice(ts, old, newState, trigger);
      }
      return;
    case _MQCLIENT_TXS_COMMIT:
    case _MQCLIENT_TXS_ROLLBACK:
    case _MQCLIENT_TXS_MUST_ROLLBACK:
      // Must-rollback does not take this path: apart from trigger 2 it ends only by a rollback,
      // and other changes are logged as invalid below.
      if (newState == _MQCLIENT_TXS_CLOSED && old != _MQCLIENT_TXS_MUST_ROLLBACK) {
        ts->state = _MQCLIENT_TXS_CLOSED;
        _mqClient_transactedSession_postCloseNotices(ts);
        _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_updateSessionState");
      } else if (newState == _MQCLIENT_TXS_OPEN &&
                 (trigger == 6 || trigger == 4 || (old == _MQCLIENT_TXS_COMMIT && (trigger == 5 || trigger == 3)))) {
        // OPEN is stored before the pending flows are counted off, so should the count reach 0
        // there is no commit left to send again.
        ts->state = _MQCLIENT_TXS_OPEN;
        ts->substate = 0;
        if (trigger == 3 || trigger == 4) syncUpPending(ts);
        // Triggers 3 and 5 settle as committed, 4 and 6 as rolled back.
        transactionEnded(ts, trigger == 5 || trigger == 3 ? 1 : 2);
        if (trigger == 3 || trigger == 4) resumeSteps(ts);
        _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_updateSessionState");
      } else if (newState == _MQCLIENT_TXS_OPEN && old != _MQCLIENT_TXS_MUST_ROLLBACK) {
        ts->state = _MQCLIENT_TXS_OPEN;
        notice(ts, old, newState, trigger);
      } else if (newState == old && old != _MQCLIENT_TXS_MUST_ROLLBACK) {
        // A request in flight on the old connection gets no answer there, so its 3 is replaced by
        // what the publisher needs now. The request goes out again when the sync-up count reaches
        // 0.
        ts->substate = substateFromPublisher(ts);
        if (trigger == 1 || (trigger == 0 && old == _MQCLIENT_TXS_ROLLBACK && ts->session_p->dmf.adCtrlVersion < 4)) {
          if (old == _MQCLIENT_TXS_ROLLBACK) MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted session resumed while rolling back.");
          resumeSteps(ts);
        } else if (trigger == 0 && old == _MQCLIENT_TXS_ROLLBACK) {
          MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted session resume failed in v4  while rolling back. Treating as a "
                                           "rollback response (recursively.)");
          // Trigger 6 settles the rollback, sets OPEN and wakes the waiter, but does not run the
          // resume steps, so they follow here.
          _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 6);
          resumeSteps(ts);
        } else if (trigger == 0) {
          // The router recreated the transacted session: what became of the
          // commit is not known.
          ts->outcome = _MQCLIENT_TXS_OUTCOME_NONE;
          syncUpPending(ts);
          transactionEnded(ts, 2);
          ts->state = _MQCLIENT_TXS_OPEN;
          MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMIT_STATUS_UNKNOWN, MQCLIENT_LOG_INFO,
                             "transacted session %d has been recreated new, session '%s'",
                             (int)ts->transactedSessionNum, ts->session_p->logName);
          // Stored before the wake, so that the woken thread finds this error in the record.
          _mqClient_transactedSession_setError(ts);
          _mqClient_transactedSession_postCloseNotices(ts);
          _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_updateSessionState");
          resumeSteps(ts);
        } else {
          notice(ts, old, newState, trigger);
        }
      } else if (old == _MQCLIENT_TXS_MUST_ROLLBACK) {
        MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                     "_mqClient_transactedSession_updateSessionState: invalid state change %d -> %don session '%s', "
                     "transactedSessionNum %d",
                     (int)old, (int)newState, ts->session_p->logName, (int)ts->transactedSessionNum);
      } else if (old == _MQCLIENT_TXS_COMMIT) {
        ts->state = newState;
        MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "state change (oldState=%d, newState=%d), trigger =%d on session '%s', '%s'",
                     (int)old, (int)newState, (int)trigger, ts->session_p->logName,
                     _mqClient_getSessionDescription(ts->session_p));
      } else {
        ts->state = newState;
        notice(ts, old, newState, trigger);
      }
      return;
    default:
      // The remaining states, among them the commit before close and closing, take any new state
      // without further steps.
      ts->state = newState;
      notice(ts, old, newState, trigger);
      return;
  }
}

// ---- requests ----

int _mqClient_createAndSendTransactedSessionOpen(_mqClient_transactedSession_t *ts) {
  // Queues the open under the info mutex. The timer is armed first: if that fails it returns -1
  // with nothing queued, so no open goes out that could wait for ever. The caller has to flush.
  _mqClient_session_t *s = ts->session_p;
  _mqClient_transactedSession_stopTimer(ts, &ts->requestTimerId);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_createAndSendTransactedSessionOpen:  OpenTransactedSession request, TransactionId %d, session "
               "'%s' transacted session name %s transacted session id %d",
               (int)ts->transactionId, s->logName, ts->name, (int)ts->transactedSessionId);
  // Kind 0 lets the shared timeout callback send this open again; a flow open sets 10 and is not
  // repeated.
  ts->pendingKind = 0;
  if (mqClient_context_startTimer(contextOf(s), MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ts->requestTimeoutMs,
                                  _mqClient_transactedSessionRequestTimeoutCallback, _mqClient_handleToOpaque(ts->handle),
                                  &ts->requestTimerId) != MQCLIENT_OK) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "_mqClient_createAndSendTransactedSessionOpen for session '%s' could not start transacted "
                       "session request timer",
                       s->logName);
    return -1;
  }
  // Compared with maxRequestAttempts when the timer fires; resumeSteps sets it back to 0 after an
  // answer.
  ts->requestAttempts++;
  char buf[16380];
  uint32_t len = 0;
  _mqClient_dmfTxSession_t tx;
  fillDmf(ts, &tx);
  _mqClient_dmf_buildTransactedSessionOpen(buf, &len, &s->dmf, &tx);
  queueWrite(ts, buf, len);
  return 0;
}

// Restarts the wait without sending anything. crPendingKind is untouched, so a later timeout still
// knows which of the two requests to repeat.
void _mqClient_transactedSession_startCrTimer(_mqClient_transactedSession_t *ts) {
  _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
  if (mqClient_context_startTimer(contextOf(ts->session_p), MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ts->requestTimeoutMs,
                                  crTimeoutCallback, _mqClient_handleToOpaque(ts->handle),
                                  &ts->crTimerId) != MQCLIENT_OK)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "503 In Progress for session '%s' could not start transacted session request timer",
                       ts->session_p->logName);
}

// Builds and queues the request, whatever the state: the check is made by
// commitRollbackRequestIfNeededWithLock. The timeout calls it directly for a resend, with the same
// tag and, for a commit, the same consumed messages.
void _mqClient_createAndSendTransactionCommitOrRollbackLocked(_mqClient_transactedSession_t *ts, bool commit) {
  _mqClient_session_t *s = ts->session_p;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_createAndSendTransactionCommitOrRollbackLocked called. isCommitRequest: %d",
               commit ? 1 : 0);
  _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
  // 2 for commit, 3 for rollback; crTimeoutCallback reads it to repeat the right one.
  ts->crPendingKind = commit ? 2 : 3;
  if (!commit) MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_createAndSendTransactionCommitOrRollbackLocked Rollback, not waiting.");
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_createAndSendTransactionCommitOrRollbackLocked:  %s request, transactionID %d,  session '%s', "
               "timeout: %d",
               commit ? "Commit" : "Rollback", (int)ts->transactionId, s->logName, (int)ts->requestTimeoutMs);
  if (mqClient_context_startTimer(contextOf(s), MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ts->requestTimeoutMs,
                                  crTimeoutCallback, _mqClient_handleToOpaque(ts->handle),
                                  &ts->crTimerId) != MQCLIENT_OK) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "_mqClient_createAndSendOpenTransactedSession for session '%s' could not start transacted "
                       "session request timer",
                       s->logName);
    return;
  }
  char buf[16380];
  uint32_t len = 0;
  _mqClient_dmfTxSession_t tx;
  // The flag adds what the sub flows consumed. A rollback goes without it.
  fillDmf(ts, &tx, commit);
  _mqClient_dmf_buildCommitOrRollback(buf, &len, &s->dmf, &tx, commit);
  // The answer settles the publisher's window: its own timer must not
  // retransmit what the request has just counted.
  if (ts->pubFlow_p != nullptr) _mqClient_pubFlow_stopAckTimer(ts->pubFlow_p);
  queueWrite(ts, buf, len);
}

// Queues the close and, from control version 4, keeps a record of it to send again. The record
// belongs to the session's info, because the transacted session itself may be freed before the
// router answers.
void _mqClient_createAndSendTransactedSessionCloseLocked(_mqClient_transactedSession_t *ts) {
  _mqClient_session_t *s = ts->session_p;
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  char buf[600];
  uint32_t len = 0;
  _mqClient_dmf_buildTransactedSessionClose(buf, &len, &s->dmf, ts->transactedSessionNum, ts->name,
                                            ts->transactedSessionId);
  queueWrite(ts, buf, len);
  if (s->dmf.adCtrlVersion >= 4) {
    // Holds copies of what closeResendTimeout needs to build the message. The name is cut to 64
    // characters, so one of 70 loses its last 6.
    info->pendingCloses.push_back({ts->transactedSessionNum, std::string(ts->name).substr(0, 64), ts->transactionId,
                                   ts->transactedSessionId, ts->requestTimeoutMs});
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Added correlationId %u to Transacted Session Close Response pending list.",
                 (unsigned)ts->transactedSessionNum);
    // One timer serves the whole pending list. If it already runs, a new close joins the list and
    // is resent when that timer next fires.
    if (info->closeTimerId == MQCLIENT_CONTEXT_TIMER_ID_INVALID) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Starting the  Transacted Session Close Response timer.");
      // The session's handle is passed, not the transacted session's, since the timer must outlive
      // the latter.
      if (mqClient_context_startTimer(contextOf(s), MQCLIENT_CONTEXT_TIMER_ONE_SHOT, ts->requestTimeoutMs,
                                      closeResendTimeout, s->handle.load(), &info->closeTimerId) != MQCLIENT_OK)
        MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                     "_mqClient_createAndSendTransactedSessionCloseLocked for session '%s' could not start close "
                     "request resend timer.",
                     s->logName);
    }
  }
  // A closed transacted session's publisher waits for no answer any more.
  _mqClient_transactedSession_updatePublisherStateLocked(ts, _MQCLIENT_PUBFLOW_UNBOUND);
}

namespace {

// A sub flow that lost its binding after consuming messages in the
// transaction: the router can no longer take their acknowledgement with
// the commit, so the transaction can only be rolled back.
bool hasUnboundFlowWithMsgs(_mqClient_transactedSession_t *ts) {
  for (auto *list : {&ts->subFlows, &ts->unbindPending})
    for (_mqClient_transactedFlow_t *tf : *list) {
      _mqClient_flow_t *f = tf->flow_p;
      // A flow still in transfer can have its messages acknowledged with the commit, so only the
      // others are looked at.
      if (_mqClient_flow_isInXferState(f)) continue;
      _MQCLIENT_MUTEX_LOCK(&f->mutex);
      size_t n = tf->consumed.size();
      _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
      // Losing the binding does no harm to the transaction if nothing was consumed.
      if (n == 0) continue;
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_transactedSession_hasUnboundFlowWithMsgs: UNBOUND sub flow %d (state '%s')  consumed %d "
                   "messages on session '%s', transactedSessionNum %d",
                   (int)f->flowId, f->fsm.current != nullptr ? f->fsm.current->name : "", (int)n,
                   ts->session_p->logName, (int)ts->transactedSessionNum);
      return true;
    }
  return false;
}

}  // namespace

// The gate for commit and rollback requests. The application's request, the sync-up events and the
// publisher's hooks may all come here; it sends only if the router is synced up and the publisher
// holds nothing back. Otherwise it returns, and the event that removes the obstacle calls again.
// Needs the info mutex and a flush afterwards.
void _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(_mqClient_transactedSession_t *ts) {
  _mqClient_session_t *s = ts->session_p;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "_mqClient_transactedSession_commitRollbackRequestIfNeededWithLock is called,  session '%s', "
               "transactedSessionNum %d', state %d, substate %d, expectedEvents %d",
               s->logName, (int)ts->transactedSessionNum, (int)ts->state, (int)ts->substate,
               (int)ts->expectedSyncUpEvents);
  // Exactly 0 is required: -1 means the session went down, and a positive count means flows or the
  // publisher are still to be restored.
  bool done = s->state.load() == _MQCLIENT_SESSION_STATE_ESTABLISHED && ts->expectedSyncUpEvents == 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_transactedSession_isRouterSyncUpDone %s.", done ? "true" : "false");
  if (!done) return;
  bool sent = false;
  // Changing the state first makes the same call go on to the rollback branch below, so no commit
  // is sent. From control version 4 the check is left out.
  if (ts->state == _MQCLIENT_TXS_COMMIT && s->dmf.adCtrlVersion < 4 && hasUnboundFlowWithMsgs(ts))
    _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_MUST_ROLLBACK, 7);
  if (ts->state == _MQCLIENT_TXS_COMMIT || ts->state == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE) {
    // 3 passes too, so that a call while a request is in flight sends it again. At 1 and 2 the
    // publisher's hooks come back later.
    if (ts->substate == 0 || ts->substate == 3) {
      _mqClient_createAndSendTransactionCommitOrRollbackLocked(ts, true);
      sent = true;
    }
  } else if (ts->state == _MQCLIENT_TXS_ROLLBACK || ts->state == _MQCLIENT_TXS_MUST_ROLLBACK) {
    // Not held back by the substate: what the publisher still has to write is being thrown away.
    _mqClient_createAndSendTransactionCommitOrRollbackLocked(ts, false);
    sent = true;
  }
  if (!sent) return;
  // Marks the request as in flight, which makes isRetransmitInhibited answer true and lets a
  // retransmit request replace the commit.
  ts->substate = 3;
  // The publisher's window is settled by the answer, not by its timer.
  if (ts->pubFlow_p != nullptr) _mqClient_pubFlow_transactionDone(ts->pubFlow_p, 0);
}

namespace {

// The frame of both request timers: the transacted session still there,
// the step under the mutex, the writes after it; a step that cannot go on
// below control version 4 fails the session.
template <class Step>
void onTimer(void *user_p, Step step) {
  _mqClient_transactedSession_t *ts = tsLookup(user_p);
  if (ts == nullptr) return;
  _mqClient_session_t *s = ts->session_p;
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // The step's result is true when the session has to fail. It runs under the mutex, so it may
  // queue writes but must not flush.
  bool fail = step(ts, s);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_flush(s);
  // Done last and without the mutex, because the session-down fan-out takes it.
  if (fail) _mqClient_session_forceFailure(s->handle.load(), nullptr);
}

void crTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  onTimer(user_p, [](_mqClient_transactedSession_t *ts, _mqClient_session_t *s) {
    // The one-shot timer is spent; with its id cleared, the resend below does not try to stop it.
    ts->crTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
    if (ts->crPendingKind != 2 && ts->crPendingKind != 3) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_transactedSessionCrRequestTimeoutCallback: wrong callback?");
      return false;
    }
    bool commit = ts->crPendingKind == 2;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                       commit ? "_mqClient_transactedSessionRequestTimeoutCallback on Commit request, "
                                "session/transactedSessionNum '%s'/%d"
                              : "_mqClient_transactedSessionRequestTimeoutCallback on Rollback request, "
                                "session/transactedSessionNum '%s'/%d",
                       s->logName, (int)ts->transactedSessionNum);
    // Older versions do not repeat the request: the session fails instead. From version 4 the
    // commit or rollback is sent again at each timeout, without the attempt limit that the open
    // has.
    if (s->dmf.adCtrlVersion < 4) return true;
    _mqClient_createAndSendTransactionCommitOrRollbackLocked(ts, commit);
    return false;
  });
}

// Repeats each close still on the pending list and rearms the timer. The loop removes nothing, so
// a close is repeated until its entry leaves the list elsewhere.
void closeResendTimeout(mqClient_opaqueContext, void *user_p) {
  _mqClient_session_t *s = _mqClient_sessionLookup(user_p);
  if (s == nullptr) return;
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Transacted Session Close Resend Timeout expired on session '%s' ", s->logName);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  info->closeTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // The next wait is the shortest of the listed timeouts: with 3000 and 10000 pending, all are
  // sent again after 3000.
  uint32_t shortest = UINT32_MAX;
  for (auto &r : info->pendingCloses) {
    char buf[600];
    uint32_t len = 0;
    _mqClient_dmf_buildTransactedSessionClose(buf, &len, &s->dmf, r.transactedSessionNum, r.name.c_str(),
                                              r.transactedSessionId);
    info->outbox.emplace_back(buf, len);
    if (r.timeoutMs < shortest) shortest = r.timeoutMs;
  }
  // With an empty list the timer stays off and its id invalid, which lets the next close start it
  // again.
  if (!info->pendingCloses.empty()) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Restarting the  Transacted Session Close Response timer.");
    if (mqClient_context_startTimer(contextOf(s), MQCLIENT_CONTEXT_TIMER_ONE_SHOT, shortest, closeResendTimeout,
                                    s->handle.load(), &info->closeTimerId) != MQCLIENT_OK)
      MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                   "_mqClient_sessionTransatedSessionCloseResendTimeout for session '%s' could not restart close "
                   "request resend timer.",
                   s->logName);
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_flush(s);
}

}  // namespace

// Serves the transacted session's open and the publisher's flow open, which share one timer id;
// pendingKind tells them apart.
void _mqClient_transactedSessionRequestTimeoutCallback(mqClient_opaqueContext, void *user_p) {
  onTimer(user_p, [](_mqClient_transactedSession_t *ts, _mqClient_session_t *s) {
    ts->requestTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
    // No second try for a flow open, in any control version: the session fails.
    if (ts->pendingKind == 10) return true;
    if (ts->pendingKind != 0) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_transactedSessionCrRequestTimeoutCallback wrong callback?");
      return false;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "_mqClient_transactedSessionRequestTimeoutCallback on OpenTransactedSession request, session '%s', "
                 "transactedSessionNum %d'",
                 s->logName, (int)ts->transactedSessionNum);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "requestAttempts: %d maxRequestAttempts: %d", (int)ts->requestAttempts,
                 (int)ts->maxRequestAttempts);
    // With a maximum of 3, the first open and three resends are sent, and the timeout of the
    // fourth gives up, since 4 is more than 3. The waiting thread then gets a timeout, and the
    // session stays up.
    if (ts->requestAttempts > ts->maxRequestAttempts) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_NOTICE,
                         "_mqClient_transactedSessionRequestTimeoutCallback on OpenTransactedSession request, session "
                         "'%s', trasactedSessionNum %d",
                         s->logName, (int)ts->transactedSessionNum);
      _mqClient_transactedSession_setError(ts);
      ts->outcome = _MQCLIENT_TXS_OUTCOME_TIMEOUT;
      _mqClient_transactedSession_wake(ts, "_mqClient_transactedSessionRequestTimeoutCallback");
      return false;
    }
    // Below version 4 the first unanswered open already fails the session, unless the limit above
    // was reached.
    if (s->dmf.adCtrlVersion < 4) return true;
    if (_mqClient_createAndSendTransactedSessionOpen(ts) != 0) _mqClient_transactedSession_setError(ts);
    return false;
  });
}

// ---- the session's fan-out ----

void _mqClient_transactedSession_sessionUp(_mqClient_session_t *s) {
  // Opens again what the session-down step left on the unbound list. The entries stay there for
  // now: sending an open does not make a transacted session active.
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_transactedSession_sessionUp:  session %s, %s", s->logName,
               _mqClient_getSessionDescription(s));
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  for (auto *ts : info->unboundSessionList) {
    // One for the publisher, or for the open's answer without one, then one for each sub flow. Two
    // bound flows and one waiting for the transaction's end make 1 + 2 + 1 = 4. Set before the
    // open is queued, so an answer finds the full count.
    ts->expectedSyncUpEvents = 1;
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_transactedSession_reconnect sets expectedSyncUpEvents to %d for session and pub flow.",
                 (int)ts->expectedSyncUpEvents);
    // Each sub flow bound again is one more: a pending commit names them.
    ts->expectedSyncUpEvents += (int32_t)ts->subFlows.size();
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_transactedSession_reconnect sets expectedSyncUpEvents to %d for sub flows.",
                 (int)ts->expectedSyncUpEvents);
    ts->expectedSyncUpEvents += (int32_t)ts->unbindPending.size();
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_transactedSession_reconnect sets expectedSyncUpEvents to %d for unbind_pending sub flows.",
                 (int)ts->expectedSyncUpEvents);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_transactedSession_reconnect: expectedEvents %d, txSessionNum %d, for "
                                    "session '%s'",
                 (int)ts->expectedSyncUpEvents, (int)ts->transactedSessionNum, s->logName);
    // A closed one stays on the list but is not opened again.
    if (ts->state != _MQCLIENT_TXS_CLOSED) _mqClient_createAndSendTransactedSessionOpen(ts);
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_flush(s);
}

namespace {

// Moves what was active to the unbound list, then treats that whole list, including those that
// were unbound before. The state is kept when the session will connect again, so a commit in
// progress is taken up after the reopening.
void sessionDownLocked(_mqClient_session_t *s, _mqClient_transactedSessionInfo_t *info, int32_t newState) {
  for (auto it = info->activeSessionList.begin(); it != info->activeSessionList.end();) {
    _mqClient_transactedSession_t *ts = it->second;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Transacted session '%p' session down  for session/transactedSession '%s'/%d",
                 (void *)ts, s->logName, (int)ts->transactedSessionNum);
    // erase returns the next entry; going on with the erased iterator would be undefined.
    it = info->activeSessionList.erase(it);
    info->unboundSessionList.push_front(ts);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Transacted session '%p' session down has requestTimerId = %x, for session/transactedSession '%s'/%d",
                 (void *)ts, (unsigned)ts->requestTimerId, s->logName, (int)ts->transactedSessionNum);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "Transacted session '%p' session down has commit/rollback requestTimerId = %x, for "
                 "session/transactedSession '%s'/%d",
                 (void *)ts, (unsigned)ts->crTimerId, s->logName, (int)ts->transactedSessionNum);
    // A timeout during the outage would queue a request or fail the session once more.
    _mqClient_transactedSession_stopTimers(ts);
    if (_mqClient_pubFlow_t *f = ts->pubFlow_p) {
      // Reopened by the next session up; blocked senders give up meanwhile.
      _mqClient_transactedSession_updatePublisherStateLocked(ts, _MQCLIENT_PUBFLOW_UNBOUND);
      _mqClient_pubFlow_stopAckTimer(f);
      _mqClient_pubFlow_sessionDown(f);
      if (s->pubFlowsById.erase(f->flowId) != 0)
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "deleted %d from pubFlowsById.", (int)f->flowId);
      else
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Tried to delete %d from pubFlowsById, but it wasn't there. This is odd.",
                     (int)f->flowId);
    }
  }
  // Only a move to connecting or reconnecting leaves hope of an answer. In other cases each
  // transacted session is closed and its waiting threads are woken.
  bool again = newState == _MQCLIENT_SESSION_STATE_CONNECTING || newState == _MQCLIENT_SESSION_STATE_RECONNECTING;
  for (auto *ts : info->unboundSessionList) {
    if (!again) {
      ts->state = _MQCLIENT_TXS_CLOSED;
      ts->outcome = _MQCLIENT_TXS_OUTCOME_NONE;
      _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_sessionDown");
    }
    // -1 differs from 0, which would mean synced up: it blocks requests and ignores late sync-up
    // events until sessionUp sets a new count.
    ts->expectedSyncUpEvents = -1;
    _mqClient_transactedSession_stopTimers(ts);
  }
}

}  // namespace

void _mqClient_transactedSession_sessionDown(_mqClient_session_t *s, int32_t newState) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  sessionDownLocked(s, info, newState);
  info->outbox.clear();  // nothing more goes out on the old connection
  // The next resume queues the binds anew. flowsToDestroy is kept, since those flows have to go
  // with or without a connection.
  info->flowsToBind.clear();
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
}

// Empties the names of active and unbound transacted sessions, so that their next open is built
// with an empty name. States, ids and list places stay as they are.
void _mqClient_transactedSession_reset(_mqClient_session_t *s) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  for (auto &e : info->activeSessionList) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Transacted session '%p' reset  for session/transactedSession '%s'/%d",
                 (void *)e.second, s->logName, (int)e.second->transactedSessionNum);
    e.second->name[0] = '\0';
  }
  for (auto *ts : info->unboundSessionList) ts->name[0] = '\0';
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
}

// True means the event's text was kept for raiseWithheld, because a transacted session that is not
// closed has still to be reopened. With no info, or with only closed ones unbound, it returns
// false and keeps nothing.
bool _mqClient_transactedSession_withholdReconnected(_mqClient_session_t *s, const char *text) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return false;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  bool hold = false;
  for (auto *ts : info->unboundSessionList) hold = hold || ts->state != _MQCLIENT_TXS_CLOSED;
  if (hold) {
    info->reconnectedWithheld = true;
    info->reconnectedInfo = text != nullptr ? text : "";
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  return hold;
}

namespace {

}  // namespace

// Takes the transacted session out of use without freeing it: off the lists, marked, its waiters
// woken and a close queued if the router still has it bound. It goes on the released list until
// its references are gone. The info mutex must be held, and a flush sends the close.
void _mqClient_transactedSession_doDestroyLocked(_mqClient_transactedSession_t *ts) {
  _mqClient_transactedSessionInfo_t *info = infoOf(ts);
  _mqClient_session_t *s = ts->session_p;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_transactedSession_doDestroy called, session '%s', transactedSession '%p', Num %d",
               s->logName, (void *)ts, (int)ts->transactedSessionNum);
  if (info->count > 0) info->count--;
  // Remembered now because the lists no longer tell afterwards, and whether to send a close
  // depends on it.
  bool active = false, unbound = false;
  auto it = info->activeSessionList.find(ts->transactedSessionId);
  if (it != info->activeSessionList.end() && it->second == ts) {
    info->activeSessionList.erase(it);
    active = true;
  }
  for (auto u = info->unboundSessionList.begin(); u != info->unboundSessionList.end(); ++u)
    if (*u == ts) {
      info->unboundSessionList.erase(u);
      unbound = true;
      break;
    }
  if (active && unbound)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Transacted session %d was both on the active and unbound list. Fishy.",
                 (int)ts->transactedSessionNum);
  _mqClient_transactedSession_stopTimers(ts);
  if (_mqClient_pubFlow_t *f = ts->pubFlow_p) {
    auto pit = s->pubFlowsById.find(f->flowId);
    // The id may already name another flow; only an entry that points at this one is removed.
    if (pit != s->pubFlowsById.end() && pit->second == f)
      s->pubFlowsById.erase(pit);
    else
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Tried to delete %d from pubFlowsById, but it wasn't there. This is fine.",
                   (int)f->flowId);
    // What the open transaction published is rolled back with it.
    _mqClient_pubFlow_transactionDone(f, 2);
  }
  // Both marks are set before the waiters are released, so a thread that wakes sees them.
  ts->failed = true;
  ts->destroyed = true;
  info->released.push_back(ts);
  // Threads waiting for an answer wake to the failed mark; they hold
  // references, so the record stays until the last of them has left.
  _mqClient_condition_releaseBlockedWaiters(&ts->replyCond, "_mqClient_transactedSession_destroy");
  // An unbound transacted session has no binding on this connection to close, and a new or closed
  // one was not open.
  if (active && ts->state != _MQCLIENT_TXS_NEW && ts->state != _MQCLIENT_TXS_CLOSED)
    _mqClient_createAndSendTransactedSessionCloseLocked(ts);
  if (_mqClient_pubFlow_t *f = ts->pubFlow_p) {
    // Nothing of it runs on the context thread any more: the record may go
    // on another thread once its last reference does.
    _mqClient_pubFlow_stopAckTimer(f);
    _mqClient_pubFlow_failWaiters(f);
  }
}

namespace {

// The context-thread half of postFlowSyncUp. The handle is looked up again, as the transacted
// session may have been destroyed while the command was queued.
int flowSyncUpCmd(void *handle) {
  _mqClient_transactedSession_t *ts = tsLookup(handle);
  if (ts == nullptr || ts->destroyed) return 0;
  _mqClient_session_t *s = ts->session_p;
  _MQCLIENT_MUTEX_LOCK(&infoOf(ts)->mutex);
  _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(ts);
  _MQCLIENT_MUTEX_UNLOCK(&infoOf(ts)->mutex);
  _mqClient_transactedSession_flush(s);
  return 0;
}

}  // namespace

// Hands the sync-up event to the context thread instead of taking the info mutex here, so a caller
// that holds a flow's mutex does not break the lock order.
void _mqClient_transactedSession_postFlowSyncUp(_mqClient_transactedSession_t *ts) {
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.arg.ptr_p = _mqClient_handleToOpaque(ts->handle);
  cmd.u.func.func_p = (void *)flowSyncUpCmd;
  _mqClient_sendInterThreadCmd(ts->session_p->context_p, &cmd, sizeof cmd.u.func, true,
                               "_mqClient_transactedSession_postFlowSyncUp");
}

// Only marks and wakes; lists, states and timers are left to the destroy that follows. The
// released ones are passed over because doDestroyLocked has already marked and woken them.
void _mqClient_transactedSession_failAllThreads(_mqClient_session_t *s) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  auto fail = [](_mqClient_transactedSession_t *ts) {
    ts->failed = true;
    _mqClient_transactedSession_wake(ts, "_mqClient_transactedSession_failAllThreads");
  };
  for (auto &e : info->activeSessionList) fail(e.second);
  for (auto *ts : info->unboundSessionList) fail(ts);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
}

// Final teardown, in a fixed order: pin the records, stop the dispatchers, destroy the sub flows,
// then close and release the transacted sessions. Stopping the dispatchers first matters, as a
// running one could still use a flow being destroyed.
void _mqClient_transactedSession_destroyAll(_mqClient_session_t *s) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  if (info == nullptr) return;
  // No application call is inside any of them (each holds a reference on
  // the session, which this destroy waited for): each is pinned here so
  // that its sub flows going do not free it half way.
  std::vector<_mqClient_transactedSession_t *> all;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  for (auto &e : info->activeSessionList) all.push_back(e.second);
  for (auto *ts : info->unboundSessionList) all.push_back(ts);
  for (auto *ts : info->released) all.push_back(ts);
  // Taken in the same hold of the mutex that collected the pointers, so none can be freed in
  // between.
  for (auto *ts : all) ts->refCount.fetch_add(1);
  // Released before the dispatchers are stopped: their threads may be running a queued flow
  // destroy, which takes this mutex, and waiting for them with it held would deadlock.
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  // The dispatcher threads finish what was queued (flow callbacks are no-ops
  // by now), so that the sub flows go here, at once.
  for (auto *ts : all) _mqClient_transactedSession_stopDispatcher(ts);
  // Takes the info mutex itself and so runs without it.
  _mqClient_transactedSession_cleanupFlows(s);
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // Disconnecting is not a state that connects again, so this closes them all and moves the active
  // ones to the unbound list. The loop below therefore needs that list alone, and doDestroyLocked,
  // finding none active, queues no close.
  sessionDownLocked(s, info, _MQCLIENT_SESSION_STATE_DISCONNECTING);
  while (!info->unboundSessionList.empty()) _mqClient_transactedSession_doDestroyLocked(info->unboundSessionList.front());
  // Otherwise the resend timer could fire while the session is being taken down.
  if (info->closeTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) mqClient_context_stopTimer(contextOf(s), &info->closeTimerId);
  info->outbox.clear();
  info->flowsToBind.clear();
  info->flowsToDestroy.clear();
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  // Gives back the pins taken above, after the mutex is free. From here on a record in the list
  // may be gone and must not be used.
  for (auto *ts : all) _mqClient_transactedSession_releaseResource(ts);
}
