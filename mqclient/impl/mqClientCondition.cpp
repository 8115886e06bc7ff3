// Conditions: blocking waits with time-outs (see mqClientCondition.h).
#include "mqClientCondition.h"

#include <cerrno>
#include <cstdio>

#include "mqClientContextInt.h"
#include "mqClientQueue.h"

// Blocks a thread on an owner's condition variable until a release, a time-out or the failing of
// all waiters, and turns the outcome into a return code and error record. A wait goes through
// _mqClient_condition_wait, which counts the waiter and picks a loop by kind; timedWait then
// refuses threads that may not block and does the sleeping. Releases bump a counter and broadcast
// if anybody is counted as waiting. The waiter count, release count and failed flag are shared
// between both sides and rely on the owner's mutex. Before a condition is destroyed, its waiters
// have to be failed and given time to leave.
_mqClient_conditionOwnerOps_t _mqClient_conditionOwnerOps_g;

namespace {

// Indexed by the kind's value, so the order must match the enum: entry 9 is the text for
// _MQCLIENT_COND_CONTEXT_CMD. A new kind needs its text at the same position, or later kinds are
// logged under the wrong name.
const char *const kindNames[_MQCLIENT_COND_KIND_COUNT_] = {
    "connection in progress",
    "can send to socket",
    "assured delivery send window not open",
    "(un)subscribe window or response",
    "flow fsm state update",
    "request create",
    "request reply wait",
    "cache request create",
    "cache request reply",
    "wait for context cmd to complete",
    "wait for free correlation Tag",
    "wait for response to message with correlation tag",
    "wait for session property modification done",
    "wait for HTTP Transport Session destroy",
    "wait for zero session",
    "queue not empty",
    "dispatcher queue not empty",
    "a transaction reply",
    "wait for no session reference",
    "wait for no transacted session reference",
    "wait for all flow destroy to complete",
    "wait for compressing transport to flush",
    "wait for transacted publisher to flush (for commit)",
    "wait for transacted publisher to finish retransmitting (for commit)",
};

// Returned by value, so each caller has its own buffer and no lock or free is needed for the text.
struct ownerText {
  char text[300];
};

// The kind alone decides what owner_p is cast to, so a condition must be initialised with an owner
// of the type its kind implies. A null context or queue owner is shown as number 0.
ownerText describe(const _mqClient_condition_t *c) {
  ownerText o;
  o.text[0] = '\0';
  switch (c->kind) {
    case _MQCLIENT_COND_CONTEXT_CMD:
      snprintf(o.text, sizeof o.text, "context %u",
               c->owner_p ? static_cast<_mqClient_context_t *>(c->owner_p)->contextNum : 0u);
      break;
    case _MQCLIENT_COND_ZERO_SESSION:
      snprintf(o.text, sizeof o.text, "zeroSessionCondition, context  %u",
               c->owner_p ? static_cast<_mqClient_context_t *>(c->owner_p)->contextNum : 0u);
      break;
    case _MQCLIENT_COND_QUEUE_NOT_EMPTY:
    case _MQCLIENT_COND_DISPATCHER_QUEUE_NOT_EMPTY:
      snprintf(o.text, sizeof o.text, "queue %u",
               c->owner_p ? static_cast<_mqClient_queue_t *>(c->owner_p)->queueNum : 0u);
      break;
    default:
      if (_mqClient_conditionOwnerOps_g.describe != nullptr)
        _mqClient_conditionOwnerOps_g.describe(c->kind, c->owner_p, o.text, sizeof o.text);
      else
        snprintf(o.text, sizeof o.text, "owner '%p'", c->owner_p);
      break;
  }
  return o;
}

// Null means that no context is known: for the queue kinds, or when no callback is set. timedWait
// then makes its thread check without a particular context.
_mqClient_context *ownerContext(const _mqClient_condition_t *c) {
  if (c->kind == _MQCLIENT_COND_CONTEXT_CMD || c->kind == _MQCLIENT_COND_ZERO_SESSION)
    return static_cast<_mqClient_context *>(c->owner_p);
  if (c->kind == _MQCLIENT_COND_QUEUE_NOT_EMPTY || c->kind == _MQCLIENT_COND_DISPATCHER_QUEUE_NOT_EMPTY)
    return nullptr;
  if (_mqClient_conditionOwnerOps_g.context != nullptr)
    return _mqClient_conditionOwnerOps_g.context(c->kind, c->owner_p);
  return nullptr;
}

// A flush waits for its context's loop to write out what is buffered. Once
// that loop has stopped for good (the context is being destroyed) nothing
// ever will, and a flush that waited on would hold up the destroy of its
// session, which the context's destroy waits for, past that destroy's own
// limit. Such a wait looks at the loop every slice and ends as a time-out.
constexpr uint64_t kLoopCheckUs = 20000;

// Without a context there is no loop to watch, so such a flush takes the ordinary single wait.
bool flushWaitsOnLoop(const _mqClient_condition_t *c) {
  return (c->kind == _MQCLIENT_COND_CAN_SEND || c->kind == _MQCLIENT_COND_COMPRESS_FLUSH) &&
         ownerContext(c) != nullptr;
}

bool loopStopped(_mqClient_context *ctx) { return ctx->loopStopping.load(); }

// Returns 0 for a release, 1 for a time-out or a stopped loop, and any other wait result
// unchanged. An expiry of 0 sets no limit, but the loop is still checked every slice.
int waitWhileLoopRuns(_mqClient_condition_t *c, _mqClient_context *ctx, uint64_t expiry) {
  // Beware: a slice that times out is no longer waiting while it takes the
  // mutex back, and a release in that moment (the releaser holding the
  // mutex) wakes nobody. Only the count tells; without it the flush slept
  // on to its limit with its data long written.
  const uint32_t releases = c->releases;
  for (;;) {
    // Checked before the first slice too, so a flush that starts after the loop has stopped
    // returns at once instead of sleeping.
    if (loopStopped(ctx)) return 1;
    uint64_t slice = _mqClient_expiryAfterUs(kLoopCheckUs);
    // The caller's limit replaces the slice once it is nearer. With 50 ms left, the waits end at
    // about 20, 40 and 50 ms, the third being the last.
    bool last = expiry != 0 && expiry <= slice;
    int rc = _mqClient_condTimedWait(&c->cond, c->mutex_p, last ? expiry : slice);
    // Tested before the last-slice exit, so a release that coincides with the final expiry still
    // counts as a wake-up.
    if (rc == 1 && c->releases != releases) return 0;
    if (rc != 1 || last) return rc;
  }
}

int timedWait(_mqClient_condition_t *c, uint64_t expiry, const char *caller, const char *owner) {
  const char *kind = _mqClient_conditionKindName(c->kind);
  // Waits for a context command skip the thread check; every other kind is subject to it.
  if (c->kind != _MQCLIENT_COND_CONTEXT_CMD) {
    _mqClient_context *ctx = ownerContext(c);
    bool refuse = ctx != nullptr ? _mqClient_canBlockInThisThread(ctx) == 0
                                 : _mqClient_canBlockInThisThread(nullptr) == 0;
    // Refusal comes before any sleep, so the mutex has not been given up and the owner's state is
    // unchanged.
    if (refuse) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_INFO,
                         "%s for %s, trying to block for %s when it is being called from context "
                         "or shared memory thread which is not allowed",
                         caller, owner, kind);
      return -1;
    }
  }
  int rc = flushWaitsOnLoop(c) ? waitWhileLoopRuns(c, ownerContext(c), expiry)
                                : _mqClient_condTimedWait(&c->cond, c->mutex_p, expiry);
  if (rc == 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, (mqClient_logLevel_t)c->timeoutLogLevel,
                       "%s for %s, timed out waiting for %s", caller, owner, kind);
    return 1;
  }
  if (rc != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s for %s, failure when waiting for %s", caller, owner, kind);
    return rc;
  }
  // Looked at only after a wake-up: a waiter whose wait timed out reports the time-out even if the
  // condition has been failed meanwhile.
  if (c->failed) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OBJECT_DESTROYED, MQCLIENT_LOG_INFO,
                       "%s for %s, condition variable destroyed while waiting for %s", caller,
                       owner, kind);
    return -1;
  }
  return 0;
}

bool sessionComing(int32_t state, void *session_p) {
  switch (state) {
    case _MQCLIENT_SESSION_STATE_CONNECTING:
    case _MQCLIENT_SESSION_STATE_RECONNECTING:
    case _MQCLIENT_SESSION_STATE_ESTABLISHED_COMM_FAILURE:
      return true;
    case _MQCLIENT_SESSION_STATE_ESTABLISHED:
      // An established session still counts as coming until its up-released flag is set, so the
      // connect caller does not return ahead of that step.
      return _mqClient_conditionOwnerOps_g.sessionUpReleased == nullptr ||
             !_mqClient_conditionOwnerOps_g.sessionUpReleased(session_p);
    default:
      return false;
  }
}

// Sleeps again after each wake-up while the session is still on its way. The expiry is absolute,
// so repeated wake-ups do not extend the total wait.
int waitSessionEstablished(_mqClient_condition_t *c, uint64_t expiry, const char *caller,
                           const char *owner) {
  const _mqClient_conditionOwnerOps_t &ops = _mqClient_conditionOwnerOps_g;
  if (ops.sessionState == nullptr) return 3;
  void *s = c->owner_p;
  bool waited = false;
  int result = 0;
  for (;;) {
    int32_t state = ops.sessionState(s);
    if (!sessionComing(state, s)) break;
    waited = true;
    int rc = timedWait(c, expiry, caller, owner);
    if (rc != 0) {
      // Copies this thread's error into the session's shared record, so the reason for the failed
      // wait is also available there.
      if (ops.sessionSharedError != nullptr) *ops.sessionSharedError(s) = *mqClient_getLastErrorInfo();
      return rc;
    }
  }
  if (ops.sessionState(s) == _MQCLIENT_SESSION_STATE_ESTABLISHED) return 0;
  // No wait took place, so no failure was handed over and the error is made here. After a wait,
  // the reason is taken from the shared record instead.
  if (!waited) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_SESSION_NOT_ESTABLISHED, MQCLIENT_LOG_DEBUG,
                       "Unable to wait for session '%s' to be established",
                       ops.sessionName ? ops.sessionName(s) : "");
  } else if (ops.sessionSharedError != nullptr) {
    _mqClient_error_restore(ops.sessionSharedError(s));
  }
  result = 3;
  return result;
}

}  // namespace

const char *_mqClient_conditionKindName(int32_t kind) {
  return (kind >= 0 && kind < _MQCLIENT_COND_KIND_COUNT_) ? kindNames[kind] : "unknown";
}

int _mqClient_condition_init(int32_t kind, _mqClient_condition_t *c, void *owner_p,
                             _mqClient_mutex_t *mutex_p, int32_t timeoutLogLevel) {
  c->kind = kind;
  c->waiters = 0;
  c->releases = 0;
  c->timeoutMs = -1;
  c->timeoutLogLevel = timeoutLogLevel;
  c->failed = false;
  c->owner_p = owner_p;
  c->mutex_p = mutex_p;
  int rc = _mqClient_condInit(&c->cond);
  // Remembers whether the condition variable exists, which lets destroy be called after a failed
  // init or a second time without effect.
  c->initialised = rc == 0;
  return rc;
}

void _mqClient_condition_destroy(_mqClient_condition_t *c) {
  if (!c->initialised) return;
  _mqClient_condDestroy(&c->cond);
  c->initialised = false;
}

uint64_t _mqClient_condition_calcAbsExpTime(const _mqClient_condition_t *c) {
  // A negative time-out becomes expiry 0, which means wait forever.
  if (c->timeoutMs < 0) return 0;
  // Widened before multiplying, since 5,000,000 ms is 5,000,000,000 us and does not fit in 32
  // bits.
  return _mqClient_expiryAfterUs((uint64_t)c->timeoutMs * 1000u);
}

uint64_t _mqClient_condition_setTimeout(_mqClient_condition_t *c, int32_t timeoutMs) {
  c->timeoutMs = timeoutMs;
  return _mqClient_condition_calcAbsExpTime(c);
}

int _mqClient_condition_wait(_mqClient_condition_t *c, uint64_t absExpiryUs, const char *caller) {
  ownerText o = describe(c);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "%s for %s, blocking calling thread while %s, num other waiters = %d", caller,
               o.text, _mqClient_conditionKindName(c->kind), c->waiters);
  // Logging above copes with a bad kind, as the name lookup checks its range. The return comes
  // before the waiter is counted, so nothing has to be undone.
  if (c->kind < 0 || c->kind >= _MQCLIENT_COND_KIND_COUNT_) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Invalid condition type of %d for %s", c->kind, o.text);
    return -1;
  }
  ++c->waiters;
  int rc = 0;
  if (c->kind == _MQCLIENT_COND_CONTEXT_CMD) {
    auto *ctx = static_cast<_mqClient_context *>(c->owner_p);
    // The command count is the real condition: with none outstanding there is no wait, and a
    // wake-up that leaves some outstanding waits again.
    while (ctx->cmdCount > 0) {
      rc = timedWait(c, absExpiryUs, caller, o.text);
      if (rc != 0) break;
    }
  } else if (c->kind == _MQCLIENT_COND_SESSION_ESTABLISHED) {
    rc = waitSessionEstablished(c, absExpiryUs, caller, o.text);
  } else {
    // Other kinds wait once and test nothing about the owner, so a result of 0 means only woken;
    // the caller must recheck what it was waiting for.
    rc = timedWait(c, absExpiryUs, caller, o.text);
  }
  // Reached on every path after the increment, time-outs and refusals included. A missed decrement
  // would keep _mqClient_condition_failAllWaiters polling to its limit.
  --c->waiters;
  return rc;
}

// Every request's session reference ends in a release: the owner's text
// is only made for a line that is written.
void _mqClient_condition_releaseBlockedWaiters(_mqClient_condition_t *c, const char *caller) {
  const char *kind = _mqClient_conditionKindName(c->kind);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s for %s, unblocking other waiters (%d) for %s", caller,
               describe(c).text, c->waiters, kind);
  // Raised under the mutex, which the caller must hold, and before the broadcast, so a flush
  // between slices can tell that it was released.
  ++c->releases;
  if (c->waiters > 0) {
    if (pthread_cond_broadcast(&c->cond) != 0)
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s for %s, could not signal other waiters for %s", caller,
                   describe(c).text, kind);
  } else if (c->waiters < 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s for %s, synchronization error, waiters < 0 (value = %d) for %s",
                 caller, describe(c).text, c->waiters, kind);
    c->waiters = 0;
  }
}

// For callers that do not hold the owner's mutex yet; those that do call
// _mqClient_condition_releaseBlockedWaiters directly.
void _mqClient_condition_releaseWithLock(_mqClient_condition_t *c, const char *caller) {
  _MQCLIENT_MUTEX_LOCK(c->mutex_p);
  _mqClient_condition_releaseBlockedWaiters(c, caller);
  _MQCLIENT_MUTEX_UNLOCK(c->mutex_p);
}

void _mqClient_condition_failAllWaiters(_mqClient_condition_t *c, const char *caller) {
  ownerText o = describe(c);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "%s for %s, failing all waiters (%d) for %s", caller, o.text,
               c->waiters, _mqClient_conditionKindName(c->kind));
  _MQCLIENT_MUTEX_LOCK(c->mutex_p);
  // Set before the broadcast and under the same lock, so a woken waiter finds it and returns -1.
  // It stays set until the condition is initialised again.
  c->failed = true;
  _mqClient_condition_releaseBlockedWaiters(c, caller);
  _MQCLIENT_MUTEX_UNLOCK(c->mutex_p);
  // Waiters leave on their own after the wake-up; poll for at most 60 s.
  for (int i = 0; i < 30000; ++i) {
    // Locked only for the read: a woken waiter needs this mutex to get out of its wait and lower
    // the count, so holding it across the sleep would stall the waiters.
    _MQCLIENT_MUTEX_LOCK(c->mutex_p);
    int w = c->waiters;
    _MQCLIENT_MUTEX_UNLOCK(c->mutex_p);
    if (w < 1) break;
    _mqClient_sleepUs(2000);
  }
  _MQCLIENT_MUTEX_LOCK(c->mutex_p);
  // Reaching the limit is only logged, and the function returns nothing, so the caller is not told
  // that threads are still waiting.
  if (c->waiters > 0)
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Unable to unblock all threads in session destroy, %d still waiting",
                 c->waiters);
  _MQCLIENT_MUTEX_UNLOCK(c->mutex_p);
}
