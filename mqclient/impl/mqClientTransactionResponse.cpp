// The router's answers to transaction-control requests, on the context
// thread: open and resume, commit, rollback, close, and the open of a
// transacted publisher. An answer that names no transacted session we
// know, a late one, or one with a tag we no longer expect is logged and
// dropped; one that lacks what every answer carries (its tag, its
// transacted session id) or has a message type no answer has is a
// protocol error, and fails the channel (-1).
#include <cstring>

#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

namespace {

const char *yesNo(bool b) { return b ? "yes" : "no"; }

// The router's answer as the thread's last error and the error record.
void storeAnswer(_mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p, const char *text) {
  // The order counts: setError is handed only the transacted session, so the router's answer has
  // to be this thread's last error before it runs.
  _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text, -1);
  _mqClient_transactedSession_setError(ts);
}

// Ends a MUST_ROLLBACK, whether the router answered the rollback itself or reported it on a
// resume. The rollback went through, yet the application's transaction is lost, so each caller
// pairs this error with the outcome FAILED.
void storeUnbound(_mqClient_transactedSession_t *ts) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FLOW_UNBOUND, MQCLIENT_LOG_NOTICE,
                     "Transaction rolled back due to UNBOUND flows, session '%s', transacted session #%d",
                     ts->session_p->logName, (int)ts->transactedSessionNum);
  _mqClient_transactedSession_setError(ts);
}

// An answer "In Progress" restarts the wait (true); any other error becomes
// the last error and the error record, with no outcome yet.
bool inProgressOrStored(_mqClient_session_t *s, _mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p,
                        const char *text) {
  // The text decides, not the response code. The callers return at once on true, leaving state,
  // tag and outcome as they were, so the final answer still passes their checks when it comes.
  if (strstr(text, "In Progress") != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "503 In Progress received for txSession %d, session %s",
                 (int)ts->transactedSessionNum, s->logName);
    _mqClient_transactedSession_startCrTimer(ts);
    return true;
  }
  storeAnswer(ts, p, text);
  // NONE is a starting point: commitFailed and the rollback paths that return the session to OPEN
  // raise it to FAILED. It stays NONE when a commit before close fails, or when the router no
  // longer has the session.
  ts->outcome = _MQCLIENT_TXS_OUTCOME_NONE;
  return false;
}

bool hasTid(const _mqClient_dmfParser_t *p) { return (p->rxFlags & _MQCLIENT_RX_INT_FLAGS_TRANSACTION_ID_MASK) != 0; }

bool hasPubAck(const _mqClient_dmfParser_t *p) { return (p->rxFlags & _MQCLIENT_RX_FLAG_TX_FLOW_DESC_ACK) != 0; }

// Version 4: the publisher's window settles at the id the router names
// (absent: all it was sent); the warning is logged when it is absent.
void publisherDoneV4(_mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p, mqClient_logLevel_t logLevel,
                     const char *absent) {
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  if (f == nullptr) return;
  if (!hasPubAck(p) && absent != nullptr) MQCLIENT_LOG(logLevel, "%s", absent);
  // For a publisher that has sent up to message 42, an answer naming 40 settles the window at 40,
  // and an answer naming none settles it at 42.
  _mqClient_pubFlow_transactionDone_v4(f, hasPubAck(p) ? p->txFlowDescAckMsgId : _mqClient_pubFlow_getLastMsgIdSent(f));
}

// Versions 2 and 3: the router's id is what the publisher had acknowledged.
void publisherAckedV3(_mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p) {
  // Without an id in the answer the publisher's acknowledged position stays where it was; unlike
  // version 4, the last sent id is not put in its place.
  if (ts->pubFlow_p != nullptr && hasPubAck(p)) _mqClient_pubFlow_setLastMsgIdAcked(ts->pubFlow_p, p->txFlowDescAckMsgId);
}

// Looks a session up by the id the router gave it, which openResponse enters into the map. The
// callers hold the info mutex, and null means that the answer belongs to no bound session.
_mqClient_transactedSession_t *active(_mqClient_transactedSessionInfo_t *info, uint32_t id) {
  auto it = info->activeSessionList.find(id);
  return it == info->activeSessionList.end() ? nullptr : it->second;
}

// The commit of a transacted session that must close (its publisher could
// not be opened again) was answered: it closes now, whatever the answer.
void closeAfterCommit(_mqClient_transactedSession_t *ts, const char *waker) {
  // The caller has set the outcome before this: OK after a 200, NONE after an error. It must be in
  // place before the wake, which is what lets a waiter go and read it. The close request goes out
  // before the state becomes CLOSED.
  ts->state = _MQCLIENT_TXS_CLOSING;
  _mqClient_transactedSession_wake(ts, waker);
  _mqClient_createAndSendTransactedSessionCloseLocked(ts);
  _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_CLOSED, 9);
}

// Ends a refused commit. The error is already stored and the outcome is NONE; this makes it FAILED
// and returns the session to OPEN, so that a failed commit costs the transaction and not the
// session.
void commitFailed(_mqClient_session_t *s, _mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p, const char *text) {
  uint32_t a = p->transactionId[0], b = p->transactionId[1];
  bool v4 = s->dmf.adCtrlVersion >= 4;
  // The pair is the transaction that ended and the one that follows. With 7 in progress, an answer
  // of (7, 8) moves the session on to 8. Version 4 matches answers by tag and leaves the id alone.
  if (!v4 && hasTid(p) && a == ts->transactionId) ts->transactionId = b;
  if (v4) publisherDoneV4(ts, p, MQCLIENT_LOG_WARNING, "No transactedPubAck in commit failed response!");
  ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
  _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 6);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "commit error response processed, respCode = %d, response string = '%s', TID (%d, %d), "
               "TransactedSessionNum %d, session %s, %s",
               (int)p->responseCode, text, (int)a, (int)b, (int)ts->transactedSessionNum, s->logName,
               _mqClient_getSessionDescription(s));
}

// Applies a commit answer in stages: find the session by id, drop what is late or belongs to
// another transaction, then settle it as success, still in progress or failure. Runs under the
// info mutex. An answer that is dropped leaves the outcome untouched, so a caller waiting on the
// real one is not misled.
void commitResponse(_mqClient_session_t *s, _mqClient_transactedSessionInfo_t *info, _mqClient_dmfParser_t *p,
                    const char *text) {
  _mqClient_transactedSession_t *ts = active(info, p->transactedSessionId);
  uint32_t a = p->transactionId[0], b = p->transactionId[1];
  if (ts == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Commit response discarded: transaction=(%d, %d), parser flags = %d, correlation tag = %d  "
                 "transactedSessionId = %u, session '%s', %s",
                 (int)a, (int)b, (int)p->rxFlags, (int)p->correlationTag, (unsigned)p->transactedSessionId, s->logName,
                 _mqClient_getSessionDescription(s));
    s->stats.rxDiscarded++;
    return;
  }
  bool v4 = s->dmf.adCtrlVersion >= 4;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, v4 ? "_mqClient_commitTransactionResponseReceived_v4 called."
                                      : "_mqClient_commitTransactionResponseReceived called.");
  // Taken before anything below changes the state. COMMIT_BEFORE_CLOSE is also a commit waiting
  // for its answer; it differs only in what follows the answer.
  bool committing = ts->state == _MQCLIENT_TXS_COMMIT || ts->state == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE;
  if (v4) {
    bool tagged = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
    // OPEN means the request was settled already, for example by a resume. Otherwise the tag
    // decides: with 12 expected, an answer tagged 11 belongs to an earlier request and is dropped,
    // and the timer for request 12 keeps running because this comes before the stop. Version 4
    // answers without a tag were rejected by the entry point.
    if (ts->state == _MQCLIENT_TXS_OPEN || (tagged && p->correlationTag != ts->expectedTag)) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "Late Commit response discarded. State: %d  Current c/r correlation tag: %d Discarding: %d",
                   (int)ts->state, (int)ts->expectedTag, (int)p->correlationTag);
      return;
    }
    _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
  }
  // Versions 2 and 3 know the transaction by its id: the answer is this
  // transaction's when its first id is the one in progress.
  bool ours = v4 || (hasTid(p) && a == ts->transactionId);
  if (p->responseCode == 200) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO,
                 "CommitTransaction: respCode = %d, TransactedSessionId %d, TID (%d, %d), TransactedSessionNum %d, "
                 "state %d, session %s",
                 (int)p->responseCode, (int)ts->transactedSessionId, (int)a, (int)b, (int)ts->transactedSessionNum,
                 (int)ts->state, s->logName);
    // A success counts only for the transaction in progress and only while a commit is awaited.
    // Under version 3 with 7 in progress, a 200 for (6, 7) is logged and changes nothing.
    if (!ours || !committing) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "Received unexpected OK Commit response (%d) TID (%d, %d), state %d, transacted session #%d, "
                   "session %s",
                   (int)p->responseCode, (int)a, (int)b, (int)ts->state, (int)ts->transactedSessionNum, s->logName);
      return;
    }
    // Version 4 has stopped its timer above; this one is for versions 2 and 3, which may stop it
    // only once the ids have shown the answer to be theirs.
    _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
    ts->outcome = _MQCLIENT_TXS_OUTCOME_OK;
    _mqClient_transactedSession_setOkRecord(ts);
    if (!v4) {
      // The second id is the next transaction. Later answers are compared with it, so leaving the
      // old one here would make the next commit's answer look foreign.
      ts->transactionId = b;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "transactionId set to %d", (int)b);
    }
    // Tested before the publisher is settled and before the move to OPEN: this session must not
    // take new work, so it goes straight to its close.
    if (ts->state == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted session was waiting for this commit response before closing.");
      closeAfterCommit(ts, "Commit success, time to close the transacted session");
      return;
    }
    if (v4)
      publisherDoneV4(ts, p, MQCLIENT_LOG_DEBUG, "No transactedPubAck in commit response, because that would be redundant.");
    _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 5);
    return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Commit response was not 200 OK in _mqClient_commitTransactionResponseReceived_v4. respocode: %d error: "
               "%s txSession: %d session: %s",
               (int)p->responseCode, text, (int)ts->transactedSessionNum, s->logName);
  // Can hold only for versions 2 and 3. Their timer is still running at this point, so the wait
  // for the right answer goes on.
  if (!ours) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "commit error response ignored, respCode = %d, response string = '%s', TID (%d, %d), "
                 "TransactedSessionNum %d, session %s, %s",
                 (int)p->responseCode, text, (int)a, (int)b, (int)ts->transactedSessionNum, s->logName,
                 _mqClient_getSessionDescription(s));
    return;
  }
  if (!committing) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Ignore unexpected response for txSessionId %d,  respCode %d, response string '%s', "
                 "transactedSessionNum %d, session %s, %s",
                 (int)ts->transactedSessionId, (int)p->responseCode, text, (int)ts->transactedSessionNum, s->logName,
                 _mqClient_getSessionDescription(s));
    return;
  }
  // Held back until the answer has proved to be this transaction's. Stopping it earlier would let
  // a stray answer end the wait for the real one.
  if (!v4) _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
  // In progress: the timer has been started again and the state is still the commit's, so the next
  // answer with the same tag or id is taken up here as if it were the first.
  if (inProgressOrStored(s, ts, p, text)) return;
  if (ts->state == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE) {
    closeAfterCommit(ts, "Commit failed, time to close the transacted session.");
    return;
  }
  commitFailed(s, ts, p, text);
}

// Settles a rollback answer. Unlike commitResponse it applies the late test to every version, and
// the tag only when there is one; an untagged version 3 answer is told apart by its ids instead.
// The caller holds the info mutex.
void rollbackResponse(_mqClient_session_t *s, _mqClient_transactedSessionInfo_t *info, _mqClient_dmfParser_t *p,
                      const char *text) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_rollbackTransactionResponseReceived called. resp code: %d",
               (int)p->responseCode);
  _mqClient_transactedSession_t *ts = active(info, p->transactedSessionId);
  if (ts == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Rollback response discarded: transactedSessionId = %u, session '%s', %s",
                 (unsigned)p->transactedSessionId, s->logName, _mqClient_getSessionDescription(s));
    s->stats.rxDiscarded++;
    return;
  }
  bool tagged = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  if (ts->state == _MQCLIENT_TXS_OPEN || (tagged && p->correlationTag != ts->expectedTag)) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Late Rollback response discarded. State: %d  Current c/r correlation tag: %d Discarding: %d",
                 (int)ts->state, (int)ts->expectedTag, (int)p->correlationTag);
    return;
  }
  bool v4 = s->dmf.adCtrlVersion >= 4;
  uint32_t a = p->transactionId[0], b = p->transactionId[1];
  _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
  if (p->responseCode == 200) {
    if (v4)
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "RollbackTransaction: respCode = %d, transactedSessionNum = %d, session %s",
                   (int)p->responseCode, (int)ts->transactedSessionNum, s->logName);
    else
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "RollbackTransaction: respCode = %d, TID (%d, %d), transacted session #%d, session %s",
                   (int)p->responseCode, (int)a, (int)b, (int)ts->transactedSessionNum, s->logName);
    if (!v4 && a != ts->transactionId) return;
    // The router did the same thing in both states, but the caller is told different things.
    // ROLLBACK was asked for, so it succeeded; in MUST_ROLLBACK the transaction was lost with its
    // flows, so the call reports failure although the router said 200.
    if (ts->state == _MQCLIENT_TXS_ROLLBACK || ts->state == _MQCLIENT_TXS_MUST_ROLLBACK) {
      if (ts->state == _MQCLIENT_TXS_ROLLBACK) {
        ts->outcome = _MQCLIENT_TXS_OUTCOME_OK;
        _mqClient_transactedSession_setOkRecord(ts);
      } else {
        ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
        storeUnbound(ts);
      }
      if (!v4) {
        ts->transactionId = b;
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "transactionId set to %d", (int)b);
        publisherAckedV3(ts, p);
      } else {
        // The state still has its old value here and picks the text of the warning, which is one
        // reason why the move to OPEN comes last.
        publisherDoneV4(ts, p, MQCLIENT_LOG_WARNING,
                        ts->state == _MQCLIENT_TXS_ROLLBACK ? "PubAck missing from rollback response."
                                                            : "PubAck missing from rollback response (2).");
      }
      _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 6);
    } else if (v4) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Received unexpected OK Rollback response, state %d, txSessionNum %d, session %s",
                   (int)ts->state, (int)ts->transactedSessionNum, s->logName);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                   "Received unexpected OK Rollback response, TID (%d, %d), state %d, txSessionNum %d, session %s",
                   (int)a, (int)b, (int)ts->state, (int)ts->transactedSessionNum, s->logName);
    }
    return;
  }
  if (inProgressOrStored(s, ts, p, text)) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Rollback respCode not OK. error string: %s", text);
  if (v4) {
    publisherDoneV4(ts, p, MQCLIENT_LOG_NOTICE, "PubAck missing from rollback response (3).");
    // A refused rollback also ends the transaction: the publisher's window is settled, the caller
    // sees FAILED, and the session is OPEN for the next one.
    ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
    _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 6);
  } else if (hasTid(p)) {
    // Only an answer for the transaction in progress moves the session on: with 7 in progress, (7,
    // 8) gives 8, FAILED and OPEN. For other ids the error has been stored and the outcome stays
    // NONE.
    if (a == ts->transactionId) {
      ts->transactionId = b;
      publisherAckedV3(ts, p);
      ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
      _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 6);
    }
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Rollback error response: transacted session is no longer active,  respCode = %d, response string = "
                 "'%s', transacted session #%d, session %s, %s",
                 (int)p->responseCode, text, (int)ts->transactedSessionNum, s->logName,
                 _mqClient_getSessionDescription(s));
    // An error without ids is how versions 2 and 3 say that the session itself is gone, so there
    // is no next transaction to open and the session ends as CLOSED.
    _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_CLOSED, 6);
  }
}

// The router opened the transacted session anew: the publisher's flow
// and what it held go with the old one, before the session resumes and
// anything queued from then on joins the new transaction.
void clearRecreatedPublisher(_mqClient_transactedSession_t *ts) {
  if (ts->pubFlow_p == nullptr) return;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Clearing publisher flow name and contents so the flow can't outlive the transacted session.");
  // Without this, a later open would name a flow that belonged to the old transacted session. The
  // substate starts again from 0 together with the flow, as it does in unknownFlowRetried.
  _mqClient_pubFlow_tr_recreatedUnlocked(ts->pubFlow_p);
  ts->substate = 0;
}

// Versions 2 and 3: what the router says of the transaction in flight.
int openV3(_mqClient_session_t *s, _mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl V3 resume or open response.");
  // The rows compare our id t with the router's pair: a is the transaction it last decided, b the
  // one after. With t = 7, the pair (7, 8) means ours was decided and we missed the answer; (6, 7)
  // means ours is still undecided; (3, 4) means the two sides have lost each other, and the
  // session goes back to the unbound list. The outcome is already OK on entry, so only failures
  // need setting.
  bool tid = hasTid(p);
  // Ids the answer lacks are read as 0, so that a stale value in the parser cannot match by
  // accident.
  uint32_t a = tid ? p->transactionId[0] : 0, b = tid ? p->transactionId[1] : 0, t = ts->transactionId;
  uint8_t st = p->transactedSessionState;  // 0 absent, 1 committed, 2 rolled back
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Parser state %d (%d, %d) existing transactionId: %d ", (int)st, (int)a, (int)b,
               (int)t);
  // Each row below that sends the transacted session back to the unbound
  // list logs its own form of the notice, with the transacted session's
  // id pair as it stands then.
#define MQCLIENT_TX_BACK_TO_UNBOUND(fmt)                                                           \
  do {                                                                                              \
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, fmt, (int)a, (int)b, (int)ts->state, (int)ts->transactionId, \
                 (int)(ts->transactionId + 1), (int)ts->transactedSessionNum, s->logName);          \
    _mqClient_transactedSession_moveToUnbound(ts);                                                  \
  } while (0)
  if (st == 2) {
    if (t == a && (ts->state == _MQCLIENT_TXS_COMMIT || ts->state == _MQCLIENT_TXS_ROLLBACK ||
                   ts->state == _MQCLIENT_TXS_MUST_ROLLBACK)) {
      // Moved on first, whichever of the three states applies: the transaction is finished for the
      // router however the caller's request is reported.
      ts->transactionId = b;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "transactionId set to %d", (int)b);
      if (ts->state == _MQCLIENT_TXS_MUST_ROLLBACK) {
        ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
        storeUnbound(ts);
      } else if (ts->state == _MQCLIENT_TXS_COMMIT) {
        ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
        // The commit was pending but the router rolled back. The answer in hand is a successful
        // open and has no error text of its own, so one is made up here for the caller to find.
        _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, 503, "Rollback Response Lost.", -1);
        _mqClient_transactedSession_setError(ts);
      } else {
        ts->outcome = _MQCLIENT_TXS_OUTCOME_OK;
      }
      _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 4);
    } else if (t == a) {
      // The router rolled the transaction back while the session was in none of the states above,
      // so the two sides disagree about what was asked.
      MQCLIENT_TX_BACK_TO_UNBOUND(
          "bad open response with state ROLLEDBACK, TID (%d, %d), for transacted session state %d TID (%d, %d), "
          "transactedSessionNum '%d', session %s");
    } else if (t == b) {
      // Our transaction comes after the decided one, so nothing was missed. The state is passed on
      // unchanged, and a commit or rollback under way stays under way.
      _mqClient_transactedSession_updateSessionState(ts, ts->state, 1);
    } else {
      MQCLIENT_TX_BACK_TO_UNBOUND(
          "bad open response with state ROLLEDBACK, TID (%d, %d), for transacted session state %d, TID (%d, %d), "
          "transactedSessionNum '%d', session %s");
    }
  } else if (st == 1) {
    if (t == a) {
      ts->transactionId = b;
      // A commit whose answer was lost: the outcome OK set by openResponse stands, and the session
      // opens for the next transaction. In another state a commit was not what the session waited
      // for, so it is sent back to be opened again.
      if (ts->state == _MQCLIENT_TXS_COMMIT)
        _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, 3);
      else
        MQCLIENT_TX_BACK_TO_UNBOUND(
            "bad open response with state COMMITTED, TID (%d, %d), for transacted session state %d, TID (%d, %d), "
            "transactedSessionNum '%d',  in session %s");
    } else if (t == b) {
      _mqClient_transactedSession_updateSessionState(ts, ts->state, 1);
    } else {
      MQCLIENT_TX_BACK_TO_UNBOUND(
          "bad open response with state COMMITTED, TID (%d, %d), for transacted session state %d, TID (%d, %d), "
          "transactedSessionNum '%d', session %s");
    }
  } else if (st == 0) {
    // No decision is reported. With t = 8, the pair (7, 8) is the old session resumed and its
    // publisher is kept. A pair that does not end in t, or no pair at all, means that the session
    // was opened anew.
    if (tid && t == b) {
      _mqClient_transactedSession_updateSessionState(ts, ts->state, 1);
    } else {
      // Opened anew: the publisher's flow goes with the old transacted
      // session now, as under version 4. Resumed by its old name later, the
      // router's "Unknown Flow Name" would empty the window then, and take
      // with it what the caller sent meanwhile into the new transaction.
      ts->transactionId = b;
      clearRecreatedPublisher(ts);
      _mqClient_transactedSession_updateSessionState(ts, ts->state, 0);
    }
  } else {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "%s: Bad transacted session state %don session '%s', %s", "openTransactedSession", (int)st,
                       s->logName, _mqClient_getSessionDescription(s));
    return -1;
  }
  return 0;
}

#undef MQCLIENT_TX_BACK_TO_UNBOUND

// Sorts a version 4 answer into opened anew, resumed, or neither. Only a resume may carry ids, and
// these matter for a transaction begun under an older version, since version 4 itself goes by
// correlation tags.
int openV4(_mqClient_session_t *s, _mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p) {
  uint32_t type = p->txCtrlMsgType;
  // A 201 counts as a new session whatever the message type: a resume was asked for and the router
  // had to create the session again. The id goes to 0 because no earlier transaction carries over.
  if (type == 4 || p->responseCode == 201) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl V4 open or recreated response.");
    ts->transactionId = 0;
    clearRecreatedPublisher(ts);
    _mqClient_transactedSession_updateSessionState(ts, ts->state, 0);
    return 0;
  }
  // Message type 0 can get this far, since the entry point sends 0, 4 and 7 to openResponse. It is
  // logged, and the 0 returned keeps the channel up.
  if (type != 7) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl V4 resume or open response type unexpected: %d.", (int)type);
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl V4 successful resume response.");
  _mqClient_transactedSession_updateSessionState(ts, ts->state, 1);
  uint32_t a = p->transactionId[0], b = p->transactionId[1], t = ts->transactionId;
  // No ids means that there is no older transaction to reconcile, so the one we held is forgotten.
  if (!hasTid(p)) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "AdCtrl V4 did not get A/B in the resume response while in state %d transactionId %d A %d B %d",
                 (int)ts->state, (int)t, (int)a, (int)b);
    ts->transactionId = 0;
    return 0;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl V4 got A/B in the resume response while in state %d transactionId %d A %d B %d",
               (int)ts->state, (int)t, (int)a, (int)b);
  if (t == a) {
    // Decided while the connection was down.
    ts->transactionId = b;
    // 6 stands unless the commit branch below finds a success and makes it 5, the same values
    // commitResponse and commitFailed pass for these endings.
    int32_t trigger = 6;
    if (ts->state == _MQCLIENT_TXS_MUST_ROLLBACK) {
      // The resume has brought the answer the request was waiting for. Its timer has to stop here,
      // or it would run out on a request that is already settled.
      _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
      storeUnbound(ts);
      ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
    } else if (ts->state == _MQCLIENT_TXS_ROLLBACK) {
      _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Rollback success while we were not looking.");
      // The router decided our transaction while a rollback was pending; a state other than 2 is
      // only logged, and the caller is still told that the rollback succeeded.
      if (p->transactedSessionState != 2)
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "It actually came back as %d, but what can we do.",
                     (int)p->transactedSessionState);
      ts->outcome = _MQCLIENT_TXS_OUTCOME_OK;
      _mqClient_transactedSession_setOkRecord(ts);
    } else if (ts->state == _MQCLIENT_TXS_COMMIT) {
      _mqClient_transactedSession_stopTimer(ts, &ts->crTimerId);
      // Only state 1 proves the commit. An absent state (0) or a rollback (2) is reported as a
      // failure.
      if (p->transactedSessionState == 1) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Commit success while we were not looking.");
        ts->outcome = _MQCLIENT_TXS_OUTCOME_OK;
        _mqClient_transactedSession_setOkRecord(ts);
        trigger = 5;
      } else {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Commit failed while we were not looking.");
        _mqClient_transactedSession_setError(ts);
        ts->outcome = _MQCLIENT_TXS_OUTCOME_FAILED;
      }
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl V4 got A/B in the resume response while in unexpected state %d",
                   (int)ts->state);
      ts->transactionId = 0;
      return 0;
    }
    _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_OPEN, trigger);
    // The answer is not asked for an acknowledged id here, so the window is settled at the last
    // message sent: what was published belonged to the decided transaction.
    if (ts->pubFlow_p != nullptr)
      _mqClient_pubFlow_transactionDone_v4(ts->pubFlow_p, _mqClient_pubFlow_getLastMsgIdSent(ts->pubFlow_p));
  } else if (t == b) {
    // Ours is the transaction after the decided one, so its request never took effect. With the
    // tag moved on, an answer to the earlier sending fails the tag test in commitResponse and
    // rollbackResponse.
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "AdCtrl v3 -> v4 upgrade: commit/rollback must be resent.");
    _mqClient_transactedSession_advanceCrTag(ts);
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "AdCtrl v3 -> v4 upgrade: transactionID %d does not match either A %d  nor B %d.",
                 (int)t, (int)a, (int)b);
  }
  return 0;
}

// Binds a waiting session to the id the router chose. That id is new to us, so the session is
// found by its number, which the request carried as correlation tag: tag 5 finds session number 5
// on the unbound list. Returns -1 only for an answer without a tag or a state openV3 does not
// know.
int openResponse(_mqClient_session_t *s, _mqClient_transactedSessionInfo_t *info, _mqClient_dmfParser_t *p,
                 const char *text) {
  static const char *fn = "_mqClient_openTransactedSessionResponseReceived";
  bool tagged = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  _mqClient_transactedSession_t *ts = nullptr;
  for (auto *x : info->unboundSessionList)
    if (tagged && x->transactedSessionNum == p->correlationTag) ts = x;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO,
               "Got OpenTransactedSession response with code %d for transactedSessionNum %d, TransactedSessionName Name "
               "'%s', on session '%s', '%s'",
               (int)p->responseCode, (int)p->correlationTag, p->transactedSessionName, s->logName,
               _mqClient_getSessionDescription(s));
  // The entry point lets untagged version 3 answers through, since commit and rollback have ids to
  // go by. An open has nothing else to match on, so here the missing tag is an error.
  if (!tagged) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_ERROR,
                       "%s: no correlation tag in openTransactedSession response, session '%s', '%s'", fn, s->logName,
                       _mqClient_getSessionDescription(s));
    return -1;
  }
  // An answer to a session that is not waiting, perhaps already bound. It is dropped without
  // failing the channel.
  if (ts == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "%s: ignore openTransactedSession response with bad correlation tag %d on session '%s', %s", fn,
                 (int)p->correlationTag, s->logName, _mqClient_getSessionDescription(s));
    return 0;
  }
  bool ok = p->responseCode == 200 || p->responseCode == 201;
  // A refused session stays on the unbound list; only a bound one may leave it, to be entered in
  // the active list below.
  if (ok) info->unboundSessionList.remove(ts);
  _mqClient_transactedSession_stopTimer(ts, &ts->requestTimerId);
  if (!ok) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Handling transacted session open error response.");
    storeAnswer(ts, p, text);
    _mqClient_transactedSession_updateSessionState(ts, ts->state, 2);
    _mqClient_transactedSession_raiseWithheld(s);
    return 0;
  }
  ts->transactedSessionId = p->transactedSessionId;
  if (p->rxFlags & _MQCLIENT_RX_FLAG_TX_SESSION_NAME) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted Session Name was present.");
    // Cut to the field's size if longer. When the answer brings no name, the one the session
    // already has is kept.
    snprintf(ts->name, sizeof ts->name, "%s", p->transactedSessionName);
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted Session Name was not present.");
  }
  auto it = info->activeSessionList.find(ts->transactedSessionId);
  if (it != info->activeSessionList.end()) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Found transactedSessionId %u as an existing index ( relfsm pointer '%p') when attempting to insert "
                 "into activeSessionList in _mqClient_openTransactedSessionResponseReceived",
                 (unsigned)ts->transactedSessionId, (void *)it->second);
    // One id can lead to one session only, and the router's latest word wins. Just the map entry
    // goes; the record it pointed to is not touched.
    info->activeSessionList.erase(it);
  }
  info->activeSessionList[ts->transactedSessionId] = ts;
  // With a publisher the session is not ready yet, and
  // _mqClient_openTransactedFlowResponseReceived raises what is withheld once the flow's answer is
  // in.
  if (!ts->hasPublisher) _mqClient_transactedSession_raiseWithheld(s);
  // Set before the version's own handling, which overwrites it where a lost commit or rollback
  // turns out to have failed. Moving it after the call would hide those failures.
  ts->outcome = _MQCLIENT_TXS_OUTCOME_OK;
  _mqClient_transactedSession_setOkRecord(ts);
  return s->dmf.adCtrlVersion >= 4 ? openV4(s, ts, p) : openV3(s, ts, p);
}

// The router no longer knows the publisher's flow: under the automatic
// retry the publisher starts over as a new flow, and the transaction it
// published in can only be rolled back (its messages are gone). True when
// it was retried.
bool unknownFlowRetried(_mqClient_session_t *s, _mqClient_transactedSession_t *ts, _mqClient_dmfParser_t *p) {
  char text[256];
  _mqClient_routerResponseText(p, text, nullptr);
  // Stored first because the subcode tested next is read back from this thread's last error. If
  // there is no retry, the caller stores the answer again for the transacted session.
  _mqClient_error_storeRouterResponse(_MQCLIENT_RESPONSE_CONTROL, (int32_t)p->responseCode, text, -1);
  if (mqClient_getLastErrorInfo()->subCode != MQCLIENT_SUBCODE_UNKNOWN_FLOW_NAME ||
      s->shared_p->props.gdReconnectFailAction != 1)
    return false;
  // The old flow name and window must go before the open is sent, or the request would ask again
  // for the flow the router has just said it does not know.
  _mqClient_pubFlow_tr_recreatedUnlocked(ts->pubFlow_p);
  ts->substate = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Actually resending FlowOpen after Unknown Flow Name for tr %p", (void *)ts);
  _mqClient_createAndSendFlowOpenLocked(ts);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Actually resent FlowOpen after Unknown Flow Name for tr %p", (void *)ts);
  return true;
}

}  // namespace

// Entry point for the answers: checks the parameters, then goes by message type, 0, 4 and 7 to
// open, 1 and 5 to close, 2 and 8 to commit, 3 and 9 to rollback. The handlers run under the info
// mutex. Returns -1 for a protocol error and 0 otherwise, also for answers that were dropped.
int _mqClient_transactionResponseReceived(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  static const char *fn = "_mqClient_transactionResponseReceived";
  _mqClient_transactedSessionInfo_t *info = _mqClient_transactedSessionInfo_get(s);
  uint32_t type = p->txCtrlMsgType;
  bool tagged = (p->rxFlags & _MQCLIENT_RX_FLAG_CORRELATION_TAG) != 0;
  bool hasId = (p->rxFlags & _MQCLIENT_RX_FLAG_TX_SESSION_ID) != 0;
  bool nameValid = (p->rxFlags & _MQCLIENT_RX_FLAG_TX_SESSION_NAME) != 0;
  char text[256];
  _mqClient_routerResponseText(p, text, nullptr);
  bool bad = false;
  bool open = type == 0 || type == 4 || type == 7;
  bool close = type == 1 || type == 5;
  // Open and close answers are matched by correlation tag, while commit and rollback look the
  // session up by its id and cannot do without it.
  if (!close && !open && !hasId) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "%s: No transacted session ID parameter in received transaction CTRL message, on session '%s', "
                       "%s Tr Ctrl msg type: %d, internalFlags: 0x%x, responseCode: %d response_a: %s, tr session "
                       "name: %s (valid: %s) correlation tag: %d (valid: %s)",
                       fn, s->logName, _mqClient_getSessionDescription(s), (int)type, (unsigned)p->rxFlags,
                       (int)p->responseCode, text, p->transactedSessionName, yesNo(nameValid), (int)p->correlationTag,
                       yesNo(tagged));
    bad = true;
  }
  // Version 3 alone may leave the tag out: its commit and rollback answers are matched by
  // transaction id, and openResponse makes its own test.
  if (s->dmf.adCtrlVersion != 3 && !tagged) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "%s: No correlation tag parameter in received transaction CTRL message, on session '%s', %s Tr "
                       "Ctrl msg type: %d, internalFlags: 0x%x, responseCode: %d response_a: %s, tr session name: "
                       "%s(valid: %s) transacted session id: %d (valid: %s)",
                       fn, s->logName, _mqClient_getSessionDescription(s), (int)type, (unsigned)p->rxFlags,
                       (int)p->responseCode, text, p->transactedSessionName, yesNo(nameValid),
                       (int)p->transactedSessionId, yesNo(hasId));
    bad = true;
  }
  if (type == 6 || type >= 10) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PROTOCOL_ERROR, MQCLIENT_LOG_NOTICE,
                       "%s: Bad transaction CTRL message type parameter value %d, on session '%s', %s", fn, (int)type,
                       s->logName, _mqClient_getSessionDescription(s));
    bad = true;
  }
  // Checked only after all three tests, so that a message with several faults has each of them
  // logged.
  if (bad) return -1;
  if (info == nullptr) {
    s->stats.rxDiscarded++;
    return 0;
  }
  int rc = 0;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  if (close) {
    for (auto it = info->pendingCloses.begin(); it != info->pendingCloses.end();) {
      // The close is matched against the list of pending closes and not against the sessions,
      // since the session may have been given up by the time the router answers.
      if (tagged && it->transactedSessionNum == p->correlationTag) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted Session Close Response arrived for correlationId %u",
                     (unsigned)p->correlationTag);
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Transacted Session Close Response with correlationId %u was expected.",
                     (unsigned)p->correlationTag);
        it = info->pendingCloses.erase(it);
      } else {
        ++it;
      }
    }
    // One timer serves all pending closes. With closes 5 and 6 outstanding, the answer for 5
    // leaves it running, and it stops when 6 is answered too.
    if (info->pendingCloses.empty() && info->closeTimerId != MQCLIENT_CONTEXT_TIMER_ID_INVALID) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Stopping the  Transacted Session Close Response timer.");
      mqClient_context_stopTimer(_mqClient_handleToOpaque(s->context_p->handle), &info->closeTimerId);
    }
  } else if (type == 2 || type == 8) {
    commitResponse(s, info, p, text);
  } else if (type == 3 || type == 9) {
    rollbackResponse(s, info, p, text);
  } else {
    rc = openResponse(s, info, p, text);
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  // Called with the mutex released, and also when the handler returned -1. The flow response below
  // keeps the same order.
  _mqClient_transactedSession_flush(s);
  return rc;
}

// Takes the answer to a publisher's open to one of three ends: the flow is up, it is being opened
// again under a new name, or the transacted session closes. Every path returns 0, so a refused
// publisher costs its transacted session and not the channel.
int _mqClient_openTransactedFlowResponseReceived(_mqClient_session_t *s, _mqClient_dmfParser_t *p) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "got OpenFlow response, transactedSessionId%d, on session '%s'",
               (int)p->transactedSessionId, s->logName);
  if (info == nullptr) return 0;
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  _mqClient_transactedSession_t *ts = active(info, p->transactedSessionId);
  if (ts == nullptr) {
    // Nothing to apply it to.
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "OpenFlow response for unknown transactedSessionId %u dropped on session '%s'",
                 (unsigned)p->transactedSessionId, s->logName);
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
    s->stats.rxDiscarded++;
    return 0;
  }
  _mqClient_transactedSession_stopTimer(ts, &ts->requestTimerId);
  // Done before the answer is judged, so that a refusal or an ignored answer does not leave the
  // session's events withheld. openResponse left this step to us when the session has a publisher.
  _mqClient_transactedSession_raiseWithheld(s);
  _mqClient_pubFlow_t *f = ts->pubFlow_p;
  // A flow already in data transfer has had its answer. Applying a second one would repeat the
  // handshake on a running publisher.
  if (f == nullptr || _mqClient_pubFlow_isDataXfer(f)) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "OpenFlow response ignored, transactedSessionNum%d state = %d, on session '%s'",
                 (int)ts->transactedSessionNum, (int)ts->state, s->logName);
    _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
    return 0;
  }
  bool opened = false;
  // A 200 alone is not enough, the handshake must be accepted too. If it is not, the retry is
  // skipped because the code is 200, and the session closes with the error the handshake left.
  if (p->responseCode == 200 && _mqClient_pubAdHandshakeReceived(f, p) == 0) {
    _mqClient_transactedSession_updatePublisherStateLocked(ts, _MQCLIENT_PUBFLOW_DATA_XFER);
    opened = true;
  } else if (p->responseCode != 200 && unknownFlowRetried(s, ts, p)) {
    // Opened again as a new flow.
  } else {
    char text[256];
    _mqClient_routerResponseText(p, text, nullptr);
    if (p->responseCode != 200) storeAnswer(ts, p, text);
    else _mqClient_transactedSession_setError(ts);
    ts->outcome = _MQCLIENT_TXS_OUTCOME_NONE;
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE,
                 "Closing transacted session due to OpenFlow failure: respCode = %d, response string = '%s', "
                 "transactedSessionNum %d, session (%s, %s)",
                 (int)p->responseCode, text, (int)ts->transactedSessionNum, s->logName,
                 _mqClient_getSessionDescription(s));
    // A commit was held up behind this publisher. It is still sent so that the caller gets an
    // answer, and COMMIT_BEFORE_CLOSE makes commitResponse close the session once it arrives,
    // whether it succeeded or not.
    if (s->dmf.adCtrlVersion >= 4 && ts->state == _MQCLIENT_TXS_COMMIT && ts->substate == 3) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Resending commit before closing transacted session..");
      ts->state = _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE;
      _mqClient_transactedSession_updatePublisherStateLocked(ts, _MQCLIENT_PUBFLOW_NOT_SUPPORTED);
      // The publisher is settled (it will not open): its sync-up is due, or
      // the commit would wait for it for ever.
      ts->substate = 0;
      _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(ts);
      _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(ts);
    } else {
      _mqClient_createAndSendTransactedSessionCloseLocked(ts);
      _mqClient_transactedSession_updateSessionState(ts, _MQCLIENT_TXS_CLOSED, 9);
      _mqClient_transactedSession_updatePublisherStateLocked(ts, _MQCLIENT_PUBFLOW_NOT_SUPPORTED);
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_flush(s);
  // A retried flow also leaves here: its messages wait for the answer to the new open.
  if (!opened) return 0;
  // What was queued while the publisher waited for the router goes out now.
  _MQCLIENT_MUTEX_LOCK(&f->mutex);
  // The info mutex was released before this lock is taken, so the two are not held together here.
  // The flow's lock covers just the look at the queue and is released before anything is sent.
  bool unwritten = !_mqClient_pubFlow_isLastQueuedSent(f);
  _MQCLIENT_MUTEX_UNLOCK(&f->mutex);
  if (unwritten && _mqClient_pubFlow_redeliverMessagesLocked(f) == 1) _mqClient_transactedSession_pubCallback(ts);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Allowing transacted session to re-evaluate the publisher.");
  // Runs even if nothing was queued, because the opening of the publisher is in itself a change
  // the transacted session has to take into account.
  _mqClient_transactedSession_pubCallback(ts);
  return 0;
}
