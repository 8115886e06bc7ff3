// The application's calls on transacted sessions. Each hands its work to
// the context thread and waits on the transacted session's reply
// condition for the router's answer.
#include <strings.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "mqClientFlow.h"
#include "mqClientHandle.h"
#include "mqClientSessionInt.h"
#include "mqClientTransacted.h"
#include "mqClientTransactedSession.h"

namespace {

// Turns each application call into work on a transacted session record that is kept alive by a
// reference for as long as the call runs. Create, commit, rollback and destroy post a command that
// edits the shared lists and the record's state under the info mutex, then writes the queued
// control messages once the mutex is released. The first three then sleep on the reply condition
// until the state, the outcome or the failed flag shows an answer, and copy the result out under
// the same mutex. Sending, and reading the name or the state, stay on the calling thread. A record
// must be fully built before it gets a handle, and must be listed before its open request goes
// out.
struct createArg {
  _mqClient_session_t *s;
  _mqClient_transactedSession_t *ts;
};

struct opArg {
  _mqClient_transactedSession_t *ts;
  bool commit;
};

// Runs fn on the context thread and hands back its result. The callers pass the address of a
// struct on their own stack, so the command has to be confirmed: without the wait, fn could read
// arg after the caller's frame is gone.
int postGeneric(_mqClient_session_t *s, _mqClient_cmdFunc fn, void *arg, const char *caller) {
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_GENERIC_FUNC;
  cmd.confirm = 1;
  cmd.arg.ptr_p = arg;
  cmd.u.func.func_p = (void *)fn;
  return _mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, false, caller);
}

// Numbers and lists the new record, then queues its open request, all in one hold of the mutex, so
// that no other holder sees a listed record without a number. On failure the record is left
// unlisted and still belongs to the creator, who frees it.
int createCmd(void *arg) {
  auto *a = static_cast<createArg *>(arg);
  _mqClient_transactedSessionInfo_t *info = a->s->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  a->ts->transactedSessionNum = info->counter;
  // The number stays within 1 to 0xFFFFFF and skips 0: after 0xFFFFFE comes 0xFFFFFF, and after
  // that 1 again.
  info->counter = info->counter >= 0xFFFFFF ? 1 : info->counter + 1;
  info->count++;
  info->unboundSessionList.push_back(a->ts);
  int rc = _mqClient_createAndSendTransactedSessionOpen(a->ts);
  if (rc != 0) {
    // Undoes the listing and the count only. The counter is not turned back, so a failed open uses
    // up its number.
    info->unboundSessionList.remove(a->ts);
    info->count--;
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  // The open request was only placed in the outbox under the mutex; this writes it, and has to
  // come after the unlock.
  _mqClient_transactedSession_flush(a->s);
  return rc == 0 ? MQCLIENT_OK : MQCLIENT_FAIL;
}

// Starts a commit or rollback and returns without waiting for the router; MQCLIENT_OK means only
// that the request was accepted. The waiting is done by commitOrRollback on the application's
// thread.
int commitCmd(void *arg) {
  auto *a = static_cast<opArg *>(arg);
  _mqClient_transactedSession_t *ts = a->ts;
  _mqClient_transactedSessionInfo_t *info = ts->session_p->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  int rc = MQCLIENT_OK;
  // The test and the state change below share one hold of the mutex. A second commit or rollback
  // arriving while the first is undecided finds a state other than open and is refused, so two
  // callers cannot both start a decision.
  if (ts->destroyed || ts->state != _MQCLIENT_TXS_OPEN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID, MQCLIENT_LOG_WARNING,
                       "Transacted session %d is not open (state %d) on session '%s'", (int)ts->transactedSessionNum,
                       (int)ts->state, ts->session_p->logName);
    rc = MQCLIENT_FAIL;
  } else {
    // Clears what the previous request left. An old timeout would end the new wait at once in
    // answerIn, and an old OK could be taken for the result of this request.
    ts->outcome = _MQCLIENT_TXS_OUTCOME_NONE;
    _mqClient_transactedSession_advanceCrTag(ts);
    _mqClient_transactedSession_updateSessionState(ts, a->commit ? _MQCLIENT_TXS_COMMIT : _MQCLIENT_TXS_ROLLBACK,
                                                   a->commit ? 5 : 6);
    // Asked while a reconnection's sync-up is under way, it goes out once
    // the publisher and the sub flows are bound again.
    _mqClient_transactedSession_commitRollbackRequestIfNeededWithLock(ts);
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_flush(ts->session_p);
  return rc;
}

// The destroy on the context thread: out of every list, its waiters
// failed, the close request sent, its flows destroyed (what they consumed
// goes back to the router's endpoints with the rolled-back transaction);
// then the record's own reference goes.
int destroyCmd(void *arg) {
  auto *ts = static_cast<_mqClient_transactedSession_t *>(arg);
  _mqClient_session_t *s = ts->session_p;
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // The session's own destroy may have come first. Only the run that finds the record not yet
  // destroyed takes it apart and drops the record's own reference; a second drop would take away a
  // reference held by someone else.
  bool first = !ts->destroyed;
  std::vector<mqClient_opaqueFlow> subFlows;
  if (first) {
    // The handles are collected, unbind-pending flows included, before the record is taken apart.
    // The flows themselves are destroyed further down, by handle and with the mutex released.
    subFlows = _mqClient_transactedSession_subFlowHandles(ts, true);
    _mqClient_transactedSession_doDestroyLocked(ts);
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  _mqClient_transactedSession_flush(s);
  for (mqClient_opaqueFlow h : subFlows) _mqClient_internal_flow_destroy(h);
  // Has to stay last: once this reference is gone the record may be freed, so nothing after it may
  // touch ts.
  if (first) _mqClient_transactedSession_decRefCount(ts, nullptr);
  return 0;
}

// True once a transacted publisher is open on the router, or cannot be.
bool publisherSettled(const _mqClient_transactedSession_t *ts) {
  if (ts->pubFlow_p == nullptr) return true;
  int32_t st = _mqClient_pubFlow_getState(ts->pubFlow_p);
  // Only these two states count as still opening. Every other one ends the wait, failures
  // included, so the creator checks separately that the flow can really transfer data.
  return st != _MQCLIENT_PUBFLOW_INIT && st != _MQCLIENT_PUBFLOW_UNBOUND;
}

// True while a commit or rollback waits for the router's decision.
bool deciding(const _mqClient_transactedSession_t *ts) {
  int32_t st = ts->state;
  // The closing state is not in this list, so a waiter is released once a commit has moved on to
  // closing; commitOrRollback then accepts that state as settled.
  return st == _MQCLIENT_TXS_COMMIT || st == _MQCLIENT_TXS_ROLLBACK || st == _MQCLIENT_TXS_MUST_ROLLBACK ||
         st == _MQCLIENT_TXS_COMMIT_BEFORE_CLOSE;
}

enum class awaited { open, decision };

// True once the answer a call waits for is in: for an open, the outcome
// with the publisher settled; for a commit or rollback, the transacted
// session has left the deciding states, or the reopening that would bring
// the decision timed out. The outcome alone does not say a decision came:
// a resume answer after a reconnection sets it while a commit or rollback
// is still to be answered.
bool answerIn(const _mqClient_transactedSession_t *ts, awaited what) {
  // A closed transacted session gets no further answer, so either kind of wait ends here, whatever
  // the outcome says.
  if (ts->state == _MQCLIENT_TXS_CLOSED) return true;
  if (what == awaited::decision) return !deciding(ts) || ts->outcome == _MQCLIENT_TXS_OUTCOME_TIMEOUT;
  return ts->outcome != _MQCLIENT_TXS_OUTCOME_NONE && publisherSettled(ts);
}

// Waits (info mutex held) until the answer is in or the transacted session
// failed; every wake-up checks again. False when the wait was refused or
// failed.
bool waitAnswer(_mqClient_transactedSession_t *ts, const char *fn, awaited what) {
  while (!answerIn(ts, what) && !ts->failed) {
    // The expiry is worked out again on each round, so a wake-up meant for something else does not
    // use up the time of the next wait.
    int w = _mqClient_condition_wait(&ts->replyCond, _mqClient_condition_calcAbsExpTime(&ts->replyCond), fn);
    if (w != 0) return false;
  }
  // The failed flag wins over an answer: if both are there after a wake-up, the caller is told
  // that the wait failed.
  return !ts->failed;
}

// Sets the last error for a handle that led to no usable record. The callers ignore the null
// result and return their own failure code.
const char *badPointer(const void *h, const char *fn) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad transacted session pointer '%p' in %s", h,
                     fn);
  return nullptr;
}

mqClient_returnCode_t commitOrRollback(mqClient_opaqueTransactedSession h, bool commit, const char *fn) {
  // Holds the record and its session until this function returns, so both stay valid across the
  // wait even if another thread destroys the transacted session.
  _mqClient_txSessionRef ref(h);
  _mqClient_transactedSession_t *ts = ref.get();
  if (ts == nullptr) {
    badPointer(h, fn);
    return MQCLIENT_FAIL;
  }
  _mqClient_session_t *s = ts->session_p;
  // The router's answer is handled on the context thread, so waiting there would block the very
  // thread that has to end the wait. A flow callback runs on the transacted session's dispatcher
  // thread and passes this test.
  if (_mqClient_isContextThread(s->context_p)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_WARNING,
                       "%s cannot run for transacted session '%p'", fn, h);
    return MQCLIENT_FAIL;
  }
  opArg arg{ts, commit};
  if (postGeneric(s, commitCmd, &arg, fn) != MQCLIENT_OK) return MQCLIENT_FAIL;
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  // The answer may already have come between the posted command and this lock. No wake-up is lost,
  // because waitAnswer tests the state before it sleeps.
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  bool answered = waitAnswer(ts, fn, awaited::decision);
  mqClient_returnCode_t rc = MQCLIENT_FAIL;
  mqClient_errorInfo_t err{};
  if (answered) {
    // Copied while the mutex is held, since the context thread may overwrite the record's error
    // later; it becomes the calling thread's last error after the unlock.
    err = ts->lastError;
    // Committed also when the transacted session closes right after.
    bool settled = ts->state == _MQCLIENT_TXS_OPEN || ts->state == _MQCLIENT_TXS_CLOSING ||
                   ts->state == _MQCLIENT_TXS_CLOSED;
    // Outcome 0 in a settled state gives MQCLIENT_OK. Outcome 8 gives MQCLIENT_ROLLBACK for a
    // commit, but MQCLIENT_FAIL for a rollback. A timeout, outcome 3, gives MQCLIENT_FAIL for
    // both.
    if (ts->outcome == _MQCLIENT_TXS_OUTCOME_OK && settled)
      rc = MQCLIENT_OK;
    else if (ts->outcome == _MQCLIENT_TXS_OUTCOME_FAILED && commit)
      rc = MQCLIENT_ROLLBACK;
  }
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  if (!answered) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                       "%s: the transacted session was closed before the router answered", fn);
  } else if (rc != MQCLIENT_OK) {
    // The request failed but left neither a subcode nor a text. The application would see a
    // failure without a reason, so it is told that the status is unknown.
    if (err.subCode == MQCLIENT_SUBCODE_OK && err.errorStr[0] == '\0') {
      err.subCode = MQCLIENT_SUBCODE_COMMIT_STATUS_UNKNOWN;
      snprintf(err.errorStr, sizeof err.errorStr, "%s did not complete", fn);
    }
    _mqClient_error_restore(&err);
  }
  return rc;
}

// Applies one property to a record that no other thread can reach yet, so no lock is needed. Names
// are compared without regard to case. An unknown name or a bad value sets the last error and
// returns -1, and the field keeps its default.
int setProp(_mqClient_transactedSession_t *ts, const char *name, const char *value) {
  long long v = 0;
  // Accepts a value only if it parses as a number and lies within both bounds, which are
  // themselves allowed; v is then ready for the assignment that follows.
  auto number = [&](long long lo, long long hi) { return _mqClient_parseLong(value, &v) && v >= lo && v <= hi; };
  bool ok = true;
  if (strcasecmp(name, "TRANSACTEDSESSION_NAME") == 0) {
    // The field holds 65 bytes, so 64 characters and the terminator just fit. A name of 65
    // characters is refused rather than cut short.
    ok = strlen(value) <= 64;
    if (ok) snprintf(ts->name, sizeof ts->name, "%s", value);
  } else if (strcasecmp(name, "TRANSACTEDSESSION_REQUESTREPLY_TIMEOUT_MS") == 0) {
    // Between 100 ms and INT32_MAX, so the cast to uint32_t below loses nothing; "99" is refused
    // and "100" accepted.
    ok = number(100, INT32_MAX);
    if (ok) ts->requestTimeoutMs = (uint32_t)v;
  } else if (strcasecmp(name, "TRANSACTEDSESSION_MAX_REQUEST_ATTEMPTS") == 0) {
    ok = number(1, INT32_MAX);
    if (ok) ts->maxRequestAttempts = (int32_t)v;
  } else if (strcasecmp(name, "TRANSACTEDSESSION_HAS_PUBLISHER") == 0) {
    ok = number(0, 1);
    if (ok) ts->hasPublisher = v == 1;
  } else {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Unknown transacted session property '%s' in mqClient_session_createTransactedSession", name);
    return -1;
  }
  if (!ok)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Invalid value '%s' of transacted session property '%s' in "
                       "mqClient_session_createTransactedSession",
                       value, name);
  return ok ? 0 : -1;
}

// The transacted session's own publisher, with the window of the session's.
int createPublisher(_mqClient_session_t *s, _mqClient_transactedSession_t *ts) {
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  // The transacted publisher takes its window and default priority from the session's own
  // publisher, so that one must exist and have a window above 0, and the router must offer
  // guaranteed publishing.
  if (s->pubFlow_p == nullptr || p.pubWindowSize <= 0 || !s->dmf.capabilities[_MQCLIENT_CAP_PUB_GUARANTEED] ||
      _mqClient_pubFlow_getState(s->pubFlow_p) == _MQCLIENT_PUBFLOW_NOT_SUPPORTED) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_ASSURED_MESSAGING_NOT_ESTABLISHED, MQCLIENT_LOG_WARNING,
                       "Guaranteed publishing is not available on session '%s' for a transacted publisher",
                       s->logName);
    return -1;
  }
  _mqClient_pubFlow_t *f = _mqClient_pubFlow_new(s);
  // This init reports failure with 0, unlike the other calls here, where 0 means success. The flow
  // is still owned by this function at this point and is freed on the error path.
  if (f == nullptr || _mqClient_pubFlow_init(f, (uint32_t)p.pubWindowSize) == 0) {
    if (f != nullptr) _mqClient_pubFlow_free(f);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate the publisher of a transacted session on session '%s'", s->logName);
    return -1;
  }
  // The back pointer ties the flow to its transacted session. The record gets its own pointer to
  // the flow only when nothing can fail any more, so discard never meets a half-built publisher.
  f->transactedSession_p = ts;
  _mqClient_pubFlow_setDefaultPriority(f, _mqClient_pubFlow_getDefaultPriority(s->pubFlow_p));
  ts->pubFlow_p = f;
  return 0;
}

// How long a destroy waits for the calls inside the transacted session
// (woken by it) to leave.
constexpr int32_t kCallsLeaveMs = 30000;

// A transacted session that never got listed: freed by its creator.
void discard(_mqClient_transactedSession_t *ts) {
  // The dispatcher goes first, because freeRecord expects it to be stopped already. This also runs
  // when creating the publisher failed and the dispatcher was never started.
  _mqClient_transactedSession_stopDispatcher(ts);
  _mqClient_transactedSession_freeRecord(ts);
}

}  // namespace

// Builds the record in stages, and each stage has its own way back: a plain delete while it owns
// nothing, discard once its conditions exist, discard after the handle is released if it was never
// listed, and the public destroy once it was listed. A new step that can fail must use the way
// back that fits its place.
extern "C" mqClient_returnCode_t mqClient_session_createTransactedSession(
    mqClient_propertyArray props, mqClient_opaqueSession session,
    mqClient_opaqueTransactedSession *transactedSession_p) {
  static const char *fn = "mqClient_session_createTransactedSession";
  if (transactedSession_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null transacted session reference in %s", fn);
    return MQCLIENT_FAIL;
  }
  *transactedSession_p = nullptr;
  _mqClient_sessionRef ref(session);
  _mqClient_session_t *s = ref.get();
  if (s == nullptr || s->destroying.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING, "Bad session pointer '%p' in %s", session,
                       fn);
    return MQCLIENT_FAIL;
  }
  if (_mqClient_isContextThread(s->context_p)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_WARNING,
                       "%s cannot block in the context thread of session '%s'", fn, s->logName);
    return MQCLIENT_FAIL;
  }
  if (s->state.load() != _MQCLIENT_SESSION_STATE_ESTABLISHED) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_WARNING,
                       "Session '%s' is not established in %s", s->logName, fn);
    return MQCLIENT_FAIL;
  }
  if (!s->dmf.capabilities[_MQCLIENT_CAP_TRANSACTED_SESSION]) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_ASSURED_MESSAGING_NOT_ESTABLISHED, MQCLIENT_LOG_WARNING,
                       "Router of session '%s' does not support transacted sessions", s->logName);
    return MQCLIENT_FAIL;
  }
  _mqClient_transactedSessionInfo_t *info = _mqClient_transactedSessionInfo_get(s);
  auto *ts = info != nullptr ? new (std::nothrow) _mqClient_transactedSession_t() : nullptr;
  if (ts == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_WARNING,
                       "Unable to allocate memory for transacted session in %s", fn);
    return MQCLIENT_FAIL;
  }
  ts->session_p = s;
  ts->name[0] = '\0';
  // The array holds name and value in turn and ends at a null name. Names without the 18-character
  // prefix are skipped, not refused, while an unknown name that carries the prefix makes the call
  // fail. A null value is read as an empty string.
  for (uint32_t i = 0; props != nullptr && props[i] != nullptr; i += 2) {
    if (strncasecmp(props[i], "TRANSACTEDSESSION_", 18) != 0) continue;
    if (setProp(ts, props[i], props[i + 1] != nullptr ? props[i + 1] : "") != 0) {
      delete ts;
      return MQCLIENT_FAIL;
    }
  }
  // Both conditions are bound to the info mutex, the one that guards the state they report, so
  // testing the state and going to sleep cannot be split by a change.
  if (_mqClient_condition_init(_MQCLIENT_COND_TRANSACTION_REPLY, &ts->replyCond, s, &info->mutex,
                               MQCLIENT_LOG_NOTICE) != 0) {
    delete ts;
    return MQCLIENT_FAIL;
  }
  _mqClient_condition_setTimeout(&ts->replyCond, -1);
  if (_mqClient_condition_init(_MQCLIENT_COND_NO_TRANSACTED_SESSION_REF, &ts->refCond, s, &info->mutex,
                               MQCLIENT_LOG_NOTICE) != 0) {
    _mqClient_condition_destroy(&ts->replyCond);
    delete ts;
    return MQCLIENT_FAIL;
  }
  _mqClient_condition_setTimeout(&ts->refCond, kCallsLeaveMs);
  // The publisher comes first; if it cannot be made, the dispatcher thread is not started at all.
  if ((ts->hasPublisher && createPublisher(s, ts) != 0) || _mqClient_transactedSession_startDispatcher(ts) != 0) {
    discard(ts);
    return MQCLIENT_FAIL;
  }
  // From here on other threads can find the record through its handle, so everything they may use
  // has to be in place before.
  ts->handle = _mqClient_allocOpaqueHandle(ts, _MQCLIENT_HANDLE_TRANSACTED_SESSION);
  if (ts->handle == 0) {
    discard(ts);
    return MQCLIENT_FAIL;
  }
  void *h = _mqClient_handleToOpaque(ts->handle);
  bool listed = false, open = false;
  mqClient_errorInfo_t err{};
  {
    // The creator is a call like any other: a destroy meanwhile (the
    // session's, or one by the handle) frees nothing under it.
    _mqClient_txSessionRef self(h);
    createArg arg{s, ts};
    // The reference is empty when a destroy got in between the handle and this point. Nothing is
    // posted then, and the record is treated as never listed.
    if (self.get() != nullptr && postGeneric(s, createCmd, &arg, fn) == MQCLIENT_OK) {
      listed = true;
      _MQCLIENT_MUTEX_LOCK(&info->mutex);
      bool answered = waitAnswer(ts, fn, awaited::open);
      // An answer alone is not success: the open must have been accepted, and a publisher, if
      // there is one, must be able to transfer data. A publisher that settled in any other state
      // makes the creation fail.
      open = answered && ts->state == _MQCLIENT_TXS_OPEN && ts->outcome == _MQCLIENT_TXS_OUTCOME_OK &&
             (ts->pubFlow_p == nullptr || _mqClient_pubFlow_isDataXfer(ts->pubFlow_p));
      err = ts->lastError;
      // Marks the record closed after an unanswered open, so the destroy below finds it closed
      // already and queues no close request for it. The state is written from the application's
      // thread here, which the held mutex allows.
      if (ts->outcome == _MQCLIENT_TXS_OUTCOME_TIMEOUT) ts->state = _MQCLIENT_TXS_CLOSED;
      _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
    } else {
      err = *mqClient_getLastErrorInfo();
    }
  }
  if (!listed) {
    // Nobody else ever saw it.
    {
      // Lookups claim records under this same lock, so the handle cannot vanish in the middle of
      // one.
      std::lock_guard<std::mutex> g(_mqClient_session_refLock());
      _mqClient_freeOpaqueHandle(ts->handle);
    }
    discard(ts);
    if (err.errorStr[0] != '\0') _mqClient_error_restore(&err);
    return MQCLIENT_FAIL;
  }
  if (!open) {
    mqClient_opaqueTransactedSession gone = h;
    // Runs after the block above has ended, which matters: the creator's own reference counts as a
    // call, and the destroy would otherwise wait for it to leave until its limit ran out. The
    // destroy clears the handle it is given, hence the copy, and may replace the last error, hence
    // the restore.
    mqClient_transactedSession_destroy(&gone);
    if (err.errorStr[0] != '\0') _mqClient_error_restore(&err);
    return MQCLIENT_FAIL;
  }
  *transactedSession_p = h;
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_transactedSession_commit(mqClient_opaqueTransactedSession h) {
  return commitOrRollback(h, true, "mqClient_transactedSession_commit");
}

extern "C" mqClient_returnCode_t mqClient_transactedSession_rollback(mqClient_opaqueTransactedSession h) {
  return commitOrRollback(h, false, "mqClient_transactedSession_rollback");
}

extern "C" mqClient_returnCode_t mqClient_transactedSession_destroy(mqClient_opaqueTransactedSession *h_p) {
  static const char *fn = "mqClient_transactedSession_destroy";
  if (h_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null transacted session reference in mqClient_transactedSession_destroy");
    return MQCLIENT_FAIL;
  }
  // The claim lets one destroy through. Calls that are already inside keep their references, while
  // later ones find nothing.
  _mqClient_txSessionRef ref(*h_p, true);
  _mqClient_transactedSession_t *ts = ref.get();
  if (ts == nullptr) {
    // Tells a handle that names nothing, which is an error, from one that another destroy has
    // already claimed, which counts as done.
    if (!ref.found()) {
      badPointer(*h_p, fn);
      return MQCLIENT_FAIL;
    }
    *h_p = nullptr;  // its session's destroy takes it
    return MQCLIENT_OK;
  }
  *h_p = nullptr;
  _mqClient_session_t *s = ts->session_p;
  // On the context thread the destroy runs after the code that called
  // back, and nothing waits for the calls.
  bool onContext = _mqClient_isContextThread(s->context_p);
  _mqClient_interThreadCmd_t cmd;
  memset(&cmd, 0, sizeof cmd);
  cmd.opcode = _MQCLIENT_EVENTPROC_TRANSACTEDSESSION_FUNC;
  // On the context thread a confirmed command would wait for the thread that is waiting.
  // Unconfirmed, it runs after this function has returned and dropped its reference; the record's
  // own reference keeps it alive until destroyCmd drops that one.
  cmd.confirm = onContext ? 0 : 1;
  // Carries the handle, whereas postGeneric passes a raw pointer.
  cmd.arg.ptr_p = _mqClient_handleToOpaque(ts->handle);
  cmd.u.func.func_p = (void *)destroyCmd;
  if (_mqClient_sendInterThreadCmd(s->context_p, &cmd, sizeof cmd.u.func, onContext, fn) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  if (onContext) return MQCLIENT_OK;
  // The calls still inside were woken by the destroy; when this returns,
  // none of them uses the transacted session any more.
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // Worked out once for the whole loop, so all the calls together get 30 seconds, not each of
  // them. When the time runs out the loop stops and the destroy still returns MQCLIENT_OK.
  uint64_t expiry = _mqClient_condition_calcAbsExpTime(&ts->refCond);
  // This destroy counts as one call itself. With one thread blocked in a commit the count is 2,
  // and the loop ends when that thread leaves and it falls to 1.
  while (ts->calls.load() > 1)
    if (_mqClient_condition_wait(&ts->refCond, expiry, fn) != 0) break;
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_transactedSession_getSessionName(mqClient_opaqueTransactedSession h,
                                                                           char *buf, size_t size) {
  _mqClient_txSessionRef ref(h);
  _mqClient_transactedSession_t *ts = ref.get();
  if (ts == nullptr || buf == nullptr || size == 0) {
    badPointer(h, "mqClient_transactedSession_getSessionName");
    return MQCLIENT_FAIL;
  }
  _mqClient_transactedSessionInfo_t *info = ts->session_p->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // A name too long for the buffer is cut but still terminated: "orders" with a size of 5 gives
  // "orde".
  snprintf(buf, size, "%s", ts->name);
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  return MQCLIENT_OK;
}

extern "C" int32_t mqClient_transactedSession_getState(mqClient_opaqueTransactedSession h) {
  _mqClient_txSessionRef ref(h);
  _mqClient_transactedSession_t *ts = ref.get();
  // No state has the value -1, so it can only mean that the handle led to no usable record. The
  // last error is not set here.
  if (ts == nullptr) return -1;
  _mqClient_transactedSessionInfo_t *info = ts->session_p->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  int32_t state = ts->state;
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  return state;
}

namespace {

// Whether the transacted session is open, the error set when it is not.
bool requireOpen(_mqClient_session_t *s, _mqClient_transactedSession_t *ts, const char *fn) {
  _mqClient_transactedSessionInfo_t *info = s->txInfo_p.load();
  _MQCLIENT_MUTEX_LOCK(&info->mutex);
  // A destroyed record counts as closed whatever its state field still says. The answer is a
  // snapshot: the state may change as soon as the mutex is released.
  int32_t state = ts->destroyed ? _MQCLIENT_TXS_CLOSED : ts->state;
  _MQCLIENT_MUTEX_UNLOCK(&info->mutex);
  if (state == _MQCLIENT_TXS_OPEN) return true;
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID, MQCLIENT_LOG_WARNING,
                     "Transacted session %d is not open (state %d) on session '%s' in %s",
                     (int)ts->transactedSessionNum, (int)state, s->logName, fn);
  return false;
}

}  // namespace

// Works on the calling thread and waits for no answer from the router; what becomes of the message
// is settled by the later commit or rollback.
extern "C" mqClient_returnCode_t mqClient_transactedSession_sendMsg(mqClient_opaqueTransactedSession h,
                                                                   mqClient_opaqueMsg msg) {
  static const char *fn = "mqClient_transactedSession_sendMsg";
  _mqClient_txSessionRef ref(h);
  _mqClient_transactedSession_t *ts = ref.get();
  mqClient_msg_t *m = _mqClient_msg_lookup(msg);
  if (ts == nullptr || m == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad transacted session pointer '%p' or message pointer '%p' in %s", h, msg, fn);
    return MQCLIENT_FAIL;
  }
  _mqClient_session_t *s = ts->session_p;
  // Read without the mutex, because the pointer is set before the record gets its handle.
  if (ts->pubFlow_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INVALID_SESSION_OPERATION, MQCLIENT_LOG_WARNING,
                       "Transacted session %d on session '%s' was created without a publisher (%s)",
                       (int)ts->transactedSessionNum, s->logName, fn);
    return MQCLIENT_FAIL;
  }
  // A transaction holds guaranteed messages only: a direct one would be
  // delivered at once, whatever became of the transaction.
  if (!(m->msgFlags & (_MQCLIENT_MSG_FLAGS_PERSISTENT | _MQCLIENT_MSG_FLAGS_NONPERSISTENT))) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "%s: a message sent in a transaction must have a guaranteed delivery mode", fn);
    return MQCLIENT_FAIL;
  }
  if (!requireOpen(s, ts, fn)) return MQCLIENT_FAIL;
  char *seqPos = nullptr;
  // Fills seqPos, which the publisher flow needs along with the message parts, so this has to
  // succeed before the message is handed over.
  if (_mqClient_session_prepareMsgForSend(s, m, &seqPos) != MQCLIENT_OK) return MQCLIENT_FAIL;
  return (mqClient_returnCode_t)_mqClient_pubFlow_sendAssuredMsg(ts->pubFlow_p, m->parts, _MQCLIENT_MSG_NUM_PARTS,
                                                                 m->msgFlags, seqPos, m);
}

extern "C" mqClient_returnCode_t mqClient_transactedSession_createFlow(mqClient_propertyArray props,
                                                                      mqClient_opaqueTransactedSession h,
                                                                      mqClient_opaqueFlow *flow_p,
                                                                      const mqClient_flowFuncInfo_t *funcInfo_p) {
  static const char *fn = "mqClient_transactedSession_createFlow";
  // Cleared before the first check, so the caller does not keep an old handle when the call is
  // refused.
  if (flow_p != nullptr) *flow_p = nullptr;
  _mqClient_txSessionRef ref(h);
  _mqClient_transactedSession_t *ts = ref.get();
  if (ts == nullptr || flow_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad transacted session pointer '%p' or flow reference in %s", h, fn);
    return MQCLIENT_FAIL;
  }
  _mqClient_session_t *s = ts->session_p;
  // Looks through the name and value pairs for the settings a transacted flow may not have, and
  // refuses the call at the first one, whatever its value.
  for (const char *const *p = props; p != nullptr && p[0] != nullptr; p += 2)
    if (strcasecmp(p[0], "FLOW_FORWARDING_MODE") == 0 || strcasecmp(p[0], "FLOW_BROWSER") == 0 ||
        strcasecmp(p[0], "FLOW_ACKMODE") == 0) {
      // A transaction acknowledges what it consumed at its commit.
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Flow property '%s' is not available for a flow of a transacted session (%s)", p[0], fn);
      return MQCLIENT_FAIL;
    }
  if (!requireOpen(s, ts, fn)) return MQCLIENT_FAIL;
  // The flow is listed in the transacted session before it starts, which
  // refuses it once the transacted session is no longer open.
  return _mqClient_session_createFlowFor(props, s->handle.load(), flow_p, funcInfo_p, ts);
}
