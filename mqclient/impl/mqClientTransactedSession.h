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
#include <deque>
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
struct _mqClient_flow;
struct _mqClient_messageDispatcher;
struct _mqClient_transactedSession;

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

// The transacted side of a sub flow: its place in its transacted
// session's lists and what it consumed in the transaction in progress.
// Made when the flow is created, freed by _mqClient_transactedFlow_destroy
// once the flow is gone; the flow points here through txFlow_p. The state
// and the lists change on the context thread under the session's
// transacted-session mutex; what was consumed is recorded by the
// transacted session's dispatcher thread as it hands a message over, and
// read and settled on the context thread, all under the flow's mutex.
typedef struct _mqClient_transactedFlow {
  struct _mqClient_flow *flow_p;
  struct _mqClient_transactedSession *ts_p;
  // 0 consuming; 1 rolled back: what the router sent before the rollback
  // is dropped until it starts the flow again from message 0; 2 being
  // closed: nothing more is delivered. Read by the dispatcher thread.
  std::atomic<int32_t> state{0};
  // Raised by every rollback: a message queued before it, still on its way
  // to the application, is dropped (the router sends it again).
  uint32_t epoch = 0;
  // Lost messages of the transaction (the router replays the endpoint):
  // the transaction can only be rolled back.
  bool rollbackOnly = false;
  // The router's ids of the messages handed to the application in the
  // transaction in progress, in order, and how many of them the commit in
  // flight names (0 until a commit is built): messages handed over while
  // a commit is under way belong to the next transaction.
  std::deque<uint64_t> consumed;
  uint32_t inCommit = 0;
} _mqClient_transactedFlow_t;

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
  // Its consumer flows, and those destroyed while the transaction in
  // progress holds messages they consumed: they stay bound (window 0) and
  // are named by its commit, and go when the transaction ends.
  std::vector<_mqClient_transactedFlow_t *> subFlows;
  std::vector<_mqClient_transactedFlow_t *> unbindPending;
  // The dispatcher thread that hands its sub flows' messages to the
  // application, so that a flow's callback may commit or roll back.
  struct _mqClient_messageDispatcher *dispatcher_p = nullptr;
  // References: the record's own (dropped by its destroy), one for every
  // application call inside it, one for every sub flow. The last one out
  // frees it, on the context thread. refCond (kind 19, the session's
  // transacted-session mutex) wakes a destroy waiting for the calls.
  std::atomic<int32_t> refCount{1};
  std::atomic<int32_t> calls{0};
  _mqClient_condition_t refCond{};
  // Claimed by mqClient_transactedSession_destroy (under the session
  // reference lock): no call gets in any more.
  bool destroying = false;
  // Out of every list, timers stopped, waiters failed; the record stays
  // until its last reference goes.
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
  // then the sub flows of reopened transacted sessions are bound again,
  // and those left pending by an ended transaction are destroyed.
  std::vector<std::string> outbox;
  std::vector<mqClient_opaqueFlow> flowsToBind;
  std::vector<mqClient_opaqueFlow> flowsToDestroy;
  // Destroyed transacted sessions whose last reference has not gone yet.
  std::vector<_mqClient_transactedSession_t *> released;
} _mqClient_transactedSessionInfo_t;

// An application call inside a transacted session: the transacted session
// and its messaging session stay alive until it ends, whatever destroy
// runs meanwhile. Any thread. get() is NULL when the handle names no live
// transacted session, one being destroyed, or one whose session is going.
// A claim takes the transacted session for its destroy: every later call
// (and destroy) finds nothing.
class _mqClient_txSessionRef {
 public:
  explicit _mqClient_txSessionRef(const void *opaque, bool claim = false);
  ~_mqClient_txSessionRef();
  _mqClient_txSessionRef(const _mqClient_txSessionRef &) = delete;
  _mqClient_txSessionRef &operator=(const _mqClient_txSessionRef &) = delete;
  _mqClient_transactedSession_t *get() const { return ts_; }
  // The handle named a live transacted session (taken or not).
  bool found() const { return found_; }

 private:
  _mqClient_transactedSession_t *ts_ = nullptr;
  bool found_ = false;
};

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
// The handles of its sub flows, pending ones too when asked (info mutex held).
std::vector<mqClient_opaqueFlow> _mqClient_transactedSession_subFlowHandles(const _mqClient_transactedSession_t *ts,
                                                                          bool withPending);
// A sub flow reached its transfer state: one sync-up event, counted later
// on the context thread (the flow's machine holds its own locks now).
void _mqClient_transactedSession_postFlowSyncUp(_mqClient_transactedSession_t *ts);

// ---- references (mqClientTransactedSessionRef.cpp) ----
// Drops one reference; the last one frees the record on the context
// thread (posted there from any other). txFlow_p: the sub flow whose
// reference it was, for the log, or NULL.
void _mqClient_transactedSession_decRefCount(_mqClient_transactedSession_t *ts, _mqClient_transactedFlow_t *txFlow_p);
// Frees the record (context thread, no reference left, or the session's
// destroy): its dispatcher stopped, its handle, publisher and conditions.
void _mqClient_transactedSession_releaseResource(_mqClient_transactedSession_t *ts);

// ---- sub flows (mqClientTransactedFlow.cpp) ----
// Makes the transacted side of a flow being created and lists it in its
// transacted session, which the flow then holds a reference on. Fail (the
// last error set) when the transacted session is no longer open.
int _mqClient_transactedSession_addSubFlow(_mqClient_transactedSession_t *ts, struct _mqClient_flow *flow);
// The sub flow's state (0, 1 or 2, see _mqClient_transactedFlow); 2 moves
// it to the front of the unbind-pending list, replaces its callbacks by
// no-ops and drops what waits for it in the dispatcher. The Locked form
// with the info mutex held.
void _mqClient_transactedSession_updateFlowState(_mqClient_transactedFlow_t *txFlow, int32_t newState);
void _mqClient_transactedSession_updateFlowStateLocked(_mqClient_transactedFlow_t *txFlow, int32_t newState);
// A close notice to every sub flow (info mutex held): an empty event on
// the dispatch queue, behind what was queued for the flow before the
// transacted session closed, so that what waits on the queue wakes and
// finds it closed.
void _mqClient_transactedSession_postCloseNotices(_mqClient_transactedSession_t *ts);
// Queues the sub flow's destroy on its transacted session's dispatcher,
// after the messages queued before it; -1 when it cannot be queued.
int _mqClient_transactedSession_postFlowEvent(_mqClient_transactedFlow_t *txFlow);
// Finishes the transacted side of a destroyed flow: out of its transacted
// session, whose reference it drops, and freed.
void _mqClient_transactedFlow_destroy(_mqClient_transactedFlow_t *txFlow);
// Hands a message of a sub flow to the dispatcher thread (context thread);
// false when it could not be queued (the message is not taken).
bool _mqClient_transactedFlow_queueMsg(_mqClient_transactedFlow_t *txFlow, mqClient_opaqueMsg msg, uint64_t msgId,
                                       uint32_t epoch);
// Drops the messages of one sub flow (or, with NULL, of every sub flow)
// still waiting in the dispatcher.
void _mqClient_transactedSession_flushQueued(_mqClient_transactedSession_t *ts, _mqClient_transactedFlow_t *txFlow_p);
// Starts and stops the dispatcher thread of a transacted session.
int _mqClient_transactedSession_startDispatcher(_mqClient_transactedSession_t *ts);
void _mqClient_transactedSession_stopDispatcher(_mqClient_transactedSession_t *ts);
// Frees the record and what it owns (its publisher flow, its conditions),
// its dispatcher stopped and its handle gone.
void _mqClient_transactedSession_freeRecord(_mqClient_transactedSession_t *ts);
// The destroy of a sub flow asked by the application, on the context
// thread, before the flow itself goes: true when the flow must outlive the
// call (it consumed messages in the open transaction) and was made
// unbind-pending under a fresh handle.
bool _mqClient_transactedSession_flowDestroyPending(_mqClient_transactedFlow_t *txFlow);
// Every sub flow of every transacted session destroyed (session destroy).
void _mqClient_transactedSession_cleanupFlows(struct _mqClient_session *s);

// The session's control-message writes queued in the outbox, after the
// mutex was released.
void _mqClient_transactedSession_flush(struct _mqClient_session *s);
