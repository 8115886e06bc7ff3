// Transacted sessions inside a session: the session's bookkeeping (the
// active map by router id, the unbound list, the pending close records),
// the transacted session record, its state machine, the transaction-control
// requests with their timers, and the handlers of the router's answers.
// Everything changes on the context thread under the session's
// transacted-session mutex; application threads wait on a transacted
// session's reply condition, bound to that mutex.
//
// A transacted session that publishes owns a publisher flow of its own,
// opened on the router once the transacted session is open; its messages
// count towards the transaction, and a commit waits until the flow has
// written them. Lock order: the session's transacted-session mutex, then
// the publisher flow's mutex; the flow calls its hooks here only after it
// released its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "mqClientCondition.h"
#include "mqClientContext.h"
#include "mqClientDmf.h"
#include "mqClientOS.h"
#include "mqClientPubFlow.h"

struct _mqClient_session;

enum : int32_t {
  _MQCLIENT_TXS_NEW = 0,
  _MQCLIENT_TXS_OPEN = 1,
  _MQCLIENT_TXS_COMMIT = 2,
  _MQCLIENT_TXS_ROLLBACK = 3,
  _MQCLIENT_TXS_CLOSED = 4,
  _MQCLIENT_TXS_MUST_ROLLBACK = 5,
  _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE = 6,
  _MQCLIENT_TXS_CLOSING = 7,
};

// Outcomes.
#define _MQCLIENT_TXS_OUTCOME_NONE (-1)
#define _MQCLIENT_TXS_OUTCOME_OK 0
#define _MQCLIENT_TXS_OUTCOME_TIMEOUT 3
#define _MQCLIENT_TXS_OUTCOME_FAILED 8

// Counts the transacted session records alive in the process, so that a
// test can tell one was not freed.
struct _mqClient_txRecordCount {
  static std::atomic<int> alive;
  _mqClient_txRecordCount() { ++alive; }
  ~_mqClient_txRecordCount() { --alive; }
  _mqClient_txRecordCount(const _mqClient_txRecordCount &) = delete;
  _mqClient_txRecordCount &operator=(const _mqClient_txRecordCount &) = delete;
};

typedef struct _mqClient_transactedSession {
  struct _mqClient_session *session_p;
  uint32_t handle;
  uint32_t transactedSessionNum;  // the open request's correlation tag
  char name[65];
  uint32_t transactedSessionId = 0;
  uint32_t transactionId = 0;
  int32_t state = _MQCLIENT_TXS_NEW;
  int32_t substate = 0;
  _mqClient_condition_t replyCond{};  // kind 17, the session's transacted-session mutex
  bool hasPublisher = false;
  mqClient_context_timerId_t requestTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  mqClient_context_timerId_t crTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  int32_t requestAttempts = 0, maxRequestAttempts = 3;
  int32_t pendingKind = 0, crPendingKind = 0;
  uint32_t requestTimeoutMs = 10000;
  bool failed = false;
  mqClient_errorInfo_t lastError{};
  int32_t outcome = _MQCLIENT_TXS_OUTCOME_NONE;
  int32_t expectedSyncUpEvents = 0;
  uint32_t crCorrelationTag = 0, expectedTag = 0;
  uint32_t flowOpenCounter = 0;
  _mqClient_pubFlow_t *pubFlow_p = nullptr;  // set when hasPublisher
  // Handles of its consumer flows (sub flows); a destroyed one no longer
  // resolves and is left out.
  std::vector<mqClient_opaqueFlow> subFlows;
  // Messages its sub flows consumed in the transaction in progress,
  // counted by the flows' receive path (context thread): more than the
  // flows still there count means a flow went with some of them.
  uint32_t consumedInTx = 0;
  // Out of every list and its handle freed; the record stays until the
  // last thread waiting on replyCond has left (that thread frees it).
  bool destroyed = false;
  _mqClient_txRecordCount counted;
} _mqClient_transactedSession_t;

typedef struct _mqClient_txCloseRecord {
  uint32_t transactedSessionNum;
  std::string name;
  uint32_t transactionId;
  uint32_t transactedSessionId;
  uint32_t timeoutMs;
} _mqClient_txCloseRecord_t;

typedef struct _mqClient_transactedSessionInfo {
  _mqClient_mutex_t mutex;
  uint32_t count = 0;
  uint32_t counter = 1;  // the next transacted session number
  std::unordered_map<uint32_t, _mqClient_transactedSession_t *> activeSessionList;
  std::list<_mqClient_transactedSession_t *> unboundSessionList;
  std::vector<_mqClient_txCloseRecord_t> pendingCloses;
  mqClient_context_timerId_t closeTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  // "Session reconnected" waits for the unbound list to empty.
  bool reconnectedWithheld = false;
  std::string reconnectedInfo;
  // Control messages built under the mutex, written once it is released;
  // then the sub flows of reopened transacted sessions are bound again.
  std::vector<std::string> outbox;
  std::vector<mqClient_opaqueFlow> flowsToBind;
} _mqClient_transactedSessionInfo_t;

// The session's bookkeeping, created on first use; NULL when it could not be.
_mqClient_transactedSessionInfo_t *_mqClient_transactedSessionInfo_get(struct _mqClient_session *s);
void _mqClient_transactedSessionInfo_free(struct _mqClient_session *s);

// Called by the session (context thread).
void _mqClient_transactedSession_sessionUp(struct _mqClient_session *s);
void _mqClient_transactedSession_sessionDown(struct _mqClient_session *s, int32_t newState);
void _mqClient_transactedSession_reset(struct _mqClient_session *s);
void _mqClient_transactedSession_destroyAll(struct _mqClient_session *s);
// Wakes every thread waiting for a router's answer, to a failure.
void _mqClient_transactedSession_failAllThreads(struct _mqClient_session *s);
// True when "Session reconnected" must wait for transacted sessions to be
// reopened; the info is kept for the event.
bool _mqClient_transactedSession_withholdReconnected(struct _mqClient_session *s, const char *info);
// Assured-delivery control answers (0; a malformed one is logged and dropped).
int _mqClient_transactionResponseReceived(struct _mqClient_session *s, _mqClient_dmfParser_t *p);
int _mqClient_openTransactedFlowResponseReceived(struct _mqClient_session *s, _mqClient_dmfParser_t *p);

// Inside (the info mutex held).
void _mqClient_transactedSession_updateSessionState(_mqClient_transactedSession_t *ts, int32_t newState,
                                                    int32_t trigger);
int _mqClient_createAndSendTransactedSessionOpen(_mqClient_transactedSession_t *ts);
void _mqClient_createAndSendTransactionCommitOrRollbackLocked(_mqClient_transactedSession_t *ts, bool commit);
void _mqClient_createAndSendTransactedSessionCloseLocked(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_sessionOrFlowSyncUpEventReceivedWithLock(_mqClient_transactedSession_t *ts);
// Out of every list, timers stopped, waiters woken to a failure, the close
// request queued unless it never opened or is closed already, then freed.
void _mqClient_transactedSession_doDestroyLocked(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_advanceCrTag(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_wake(_mqClient_transactedSession_t *ts, const char *caller);
void _mqClient_transactedSession_raiseWithheld(struct _mqClient_session *s);
void _mqClient_transactedSession_startCrTimer(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_stopTimers(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_stopTimer(_mqClient_transactedSession_t *ts, mqClient_context_timerId_t *id);
void _mqClient_transactedSession_setError(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_setOkRecord(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_moveToUnbound(_mqClient_transactedSession_t *ts);
// The transacted publisher (info mutex held unless said otherwise).
int _mqClient_createAndSendFlowOpenLocked(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_updatePublisherStateLocked(_mqClient_transactedSession_t *ts, int32_t newState);
// Called by the publisher flow, after it released its mutex (context thread).
void _mqClient_transactedSession_pubCallback(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_onRetransmitRequest(_mqClient_transactedSession_t *ts, uint64_t msgId);
void _mqClient_transactedSession_onRetransmitDone(_mqClient_transactedSession_t *ts);
// Read on the context thread, which alone changes state and substate; the
// publisher asks with its own mutex held, so no lock is taken here.
bool _mqClient_transactedSession_isRetransmitInhibited(const _mqClient_transactedSession_t *ts);
// A publisher-flow event forwarded to every open transacted publisher.
void _mqClient_transactedSession_pubFlowsEvent(struct _mqClient_session *s, int32_t event);
// Open (kind 0) and publisher-open (kind 10) requests left unanswered.
void _mqClient_transactedSessionRequestTimeoutCallback(mqClient_opaqueContext context, void *user_p);
// The handles of its sub flows that still exist (info mutex held).
std::vector<mqClient_opaqueFlow> _mqClient_transactedSession_liveSubFlows(const _mqClient_transactedSession_t *ts);
// A sub flow reached its transfer state: one sync-up event, counted later
// on the context thread (the flow's machine holds its own locks now).
void _mqClient_transactedSession_postFlowSyncUp(_mqClient_transactedSession_t *ts);
// Frees the record with its publisher (nobody waits on it any more).
void _mqClient_transactedSession_free(_mqClient_transactedSession_t *ts);

// The session's control-message writes queued in the outbox, after the
// mutex was released.
void _mqClient_transactedSession_flush(struct _mqClient_session *s);
