// Contexts: creation with CONTEXT_* properties, destruction, and the
// session list seam.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mqClientContextInt.h"
#include "mqClientShm.h"
#include "mqClientMessageDispatcher.h"
#include "mqClientShmThread.h"

namespace {

// Create stores these before it reads the properties, so a property overrides its default.
struct contextDefaults {
  static constexpr uint32_t timeResMs = 50;
  static constexpr uint32_t cmdWaitTimeMs = 10000;
};

// 0 applied, 1 unknown, -1 invalid value.
int applyContextProperty(_mqClient_context_t *c, const char *name, const char *value) {
  long long v = 0;
  // Leaves the parsed number in v for the branch that called it. The range is tested only after
  // the parse succeeds, so v is never compared while it holds a failed result.
  auto number = [&](long long lo, long long hi) {
    return _mqClient_parseLong(value, &v) && v >= lo && v <= hi;
  };
  if (strcasecmp(name, "CONTEXT_TIME_RES_MS") == 0) {
    // Both bounds are inclusive: "10" is applied, while "9" yields -1 and makes the whole creation
    // fail instead of being clamped.
    if (!number(10, 10000)) return -1;
    c->timeResMs = (uint32_t)v;
  } else if (strcasecmp(name, "CONTEXT_CREATE_THREAD") == 0) {
    if (!number(LLONG_MIN, LLONG_MAX)) return -1;
    // Any number that parses is accepted and only zero means off, so "2" turns the thread on just
    // as "1" does.
    c->createThread = v != 0;
  } else if (strcasecmp(name, "CONTEXT_THREAD_AFFINITY") == 0) {
    if (!number(LLONG_MIN, LLONG_MAX)) return -1;
    // The value is parsed as signed and its bits are kept, so "-1" sets all 64 bits.
    c->threadAffinity = (uint64_t)v;
  } else if (strcasecmp(name, "CONTEXT_IPC_SHM_THREAD_AFFINITY") == 0) {
    if (!number(LLONG_MIN, LLONG_MAX)) return -1;
    c->shmThreadAffinity = (uint64_t)v;
  } else if (strcasecmp(name, "CONTEXT_IPC_SHM_SPIN") == 0) {
    // -1 is the one negative value let through; create derives shmSemMode from the sign.
    if (!number(-1, INT32_MAX)) return -1;
    c->shmSpin = (int32_t)v;
  } else if (strcasecmp(name, "CONTEXT_INTER_THREAD_PROTOCOL") == 0) {
    if (value[0] == '\0')
      c->interThreadProtocol = _MQCLIENT_ITP_DEFAULT;
    else if (strcasecmp(value, "UDP") == 0)
      c->interThreadProtocol = _MQCLIENT_ITP_UDP;
    else if (strcasecmp(value, "TCP") == 0)
      c->interThreadProtocol = _MQCLIENT_ITP_TCP;
    else
      return -1;
  } else if (strcasecmp(name, "CONTEXT_CMD_WAIT_TIME_MS") == 0) {
    // The upper bound matters later: create casts this value to int32_t for the condition
    // timeouts, which a larger number would turn negative.
    if (!number(5000, INT32_MAX)) return -1;
    c->cmdWaitTimeMs = (uint32_t)v;
  } else if (strcasecmp(name, "CONTEXT_MAX_FLOWS") == 0 || strcasecmp(name, "CONTEXT_MAX_APP_TIMERS") == 0 ||
             strcasecmp(name, "CONTEXT_MAX_APP_FDS") == 0 || strcasecmp(name, "CONTEXT_MAX_SESSIONS") == 0 ||
             strcasecmp(name, "CONTEXT_MULTI_THREAD") == 0) {
    // Accepted for compatibility and ignored.
  } else {
    // An unknown name is not a failure. The caller logs a warning and carries on with the next
    // pair.
    return 1;
  }
  return 0;
}

// Walks a flat array of name, value, name, value, closed by a null in a name position. With
// {"CONTEXT_TIME_RES_MS", "100", "OTHER", "x", NULL}, the first pair sets timeResMs to 100, the
// second only raises skipped to 1, and the result is true. It stops at the first bad pair and
// leaves earlier ones applied, so on false the caller has to discard the context.
bool readContextProperties(_mqClient_context_t *c, mqClient_propertyArray props) {
  static const char prefix[] = "CONTEXT_";
  if (props == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "No context properties specified for context %u", c->contextNum);
    return true;
  }
  int skipped = 0;
  for (size_t i = 0; props[i] != nullptr; i += 2) {
    const char *name = props[i];
    const char *value = props[i + 1];
    // Subtracting 1 leaves out the terminating zero, so just the 8 characters of the prefix are
    // compared, ignoring case.
    if (strncasecmp(name, prefix, sizeof prefix - 1) != 0) {
      ++skipped;
      continue;
    }
    // Tested after the prefix, so a null value is an error only for a property meant for the
    // context.
    if (value == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                         "Context %u configuration property: '%s' has null data value pointer",
                         c->contextNum, name);
      return false;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Setting context %u property '%s', value '%s'", c->contextNum, name, value);
    int rc = applyContextProperty(c, name, value);
    if (rc < 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Context %u configuration property '%s' has invalid value '%s'", c->contextNum,
                         name, value);
      return false;
    }
    if (rc > 0)
      MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Ignoring unknown context %u configuration property: '%s'",
                   c->contextNum, name);
  }
  if (skipped > 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Ignored %d context %u configuration properties that did not start with '%s'", skipped,
                 c->contextNum, prefix);
  return true;
}

}  // namespace

// Checks the arguments before allocating anything, then makes a zeroed record, gives it a handle
// and links it into the global list. From there on, a failure is undone by
// mqClient_context_destroy rather than by hand, so whatever is added after the linking must be
// something destroy can tear down when half built. funcInfo_p is required even when both of its
// function pointers are null.
extern "C" mqClient_returnCode_t mqClient_context_create(mqClient_propertyArray props,
                                                         mqClient_opaqueContext *context_p,
                                                         mqClient_context_createFuncInfo_t *funcInfo_p,
                                                         size_t funcInfoSize) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "mqClient_initialize not called before mqClient_context_create");
    return MQCLIENT_FAIL;
  }
  if (context_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null context pointer in mqClient_context_create");
    return MQCLIENT_FAIL;
  }
  if (funcInfo_p == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null function information pointer in mqClient_context_create");
    return MQCLIENT_FAIL;
  }
  // The size must match exactly, so a caller built with a different layout of the structure is
  // turned away before any of its fields is read.
  if (funcInfoSize != sizeof(mqClient_context_createFuncInfo_t)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Function information data is not correct (received %u, expected %u) in "
                       "mqClient_context_create",
                       (unsigned)funcInfoSize, (unsigned)sizeof(mqClient_context_createFuncInfo_t));
    return MQCLIENT_FAIL;
  }
  const mqClient_context_createRegisterFdFuncInfo_t &fi = funcInfo_p->regFdInfo;
  // Both pointers or neither: the comparison is true only when exactly one of them is null.
  if ((fi.regFdFunc_p == nullptr) != (fi.unregFdFunc_p == nullptr)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Inconsistent FD register/unregister function pointers, register '%p', unregister '%p'",
                       (void *)fi.regFdFunc_p, (void *)fi.unregFdFunc_p);
    return MQCLIENT_FAIL;
  }
  // Later code relies on the zeroes: empty session and command lists, zero counts, destroying and
  // mutexCreated false, and a null prev_p when the record becomes the list head.
  auto *c = static_cast<_mqClient_context_t *>(calloc(1, sizeof(_mqClient_context_t)));
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for new context in mqClient_context_create");
    return MQCLIENT_FAIL;
  }
  uint32_t handle = _mqClient_allocOpaqueHandle(c, _MQCLIENT_HANDLE_CONTEXT);
  if (handle == 0) {
    // Nothing else refers to the record yet, so freeing it is the whole cleanup; a failure after
    // the linking below needs destroy instead.
    free(c);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate pointer for new context in mqClient_context_create");
    return MQCLIENT_FAIL;
  }
  c->handle = handle;
  *context_p = _mqClient_handleToOpaque(handle);
  c->fdFuncInfo = fi;
  c->contextThread.name = "Context Thread";
  c->shmThread.name = "Shared Memory Thread";
  // These two come before the first step that can end in destroy, because destroy tears down both
  // states however far the creation got.
  _mqClient_initEventProcState(&c->eventProc);
  _mqClient_timerState_init(&c->timers);

  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
  // The number is drawn under the global mutex, so two creations running at once get different
  // ones.
  c->contextNum = g.nextContextNum++;
  ++g.liveContexts;
  c->next_p = g.contextList_p;
  if (g.contextList_p) g.contextList_p->prev_p = c;
  g.contextList_p = c;
  _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_context_create called, context %u being created", c->contextNum);

  // From here ok chains the steps: after the first failure the && skips the remaining ones, and
  // control falls to the teardown at the end.
  bool ok = _mqClient_mutexInit(&c->mutex) == 0;
  // Destroy looks at this flag before it tears down the conditions and the mutex.
  c->mutexCreated = ok;
  ok = ok && _mqClient_condition_init(_MQCLIENT_COND_CONTEXT_CMD, &c->cmdCond, c, &c->mutex, MQCLIENT_LOG_NOTICE) == 0;
  ok = ok && _mqClient_condition_init(_MQCLIENT_COND_ZERO_SESSION, &c->zeroSessionCond, c, &c->mutex,
                                      MQCLIENT_LOG_NOTICE) == 0;
  ok = ok && _mqClient_timerState_open(&c->timers) == 0;
  c->timeResMs = contextDefaults::timeResMs;
  c->cmdWaitTimeMs = contextDefaults::cmdWaitTimeMs;
  ok = ok && readContextProperties(c, props);
  if (ok) {
    // A spin of -1 gives false, and 0 or more gives true. The zeroed record therefore has
    // semaphore mode on unless the property says otherwise.
    c->shmSemMode = c->shmSpin >= 0;
    // Set only now, since the properties may have changed cmdWaitTimeMs. The same limit bounds a
    // wait on cmdCond and destroy's wait for the last session.
    _mqClient_condition_setTimeout(&c->cmdCond, (int32_t)c->cmdWaitTimeMs);
    _mqClient_condition_setTimeout(&c->zeroSessionCond, (int32_t)c->cmdWaitTimeMs);
    ok = _mqClient_createEventProcInfo(c) == 0;
  }
  if (ok) {
    _mqClient_ignoreSigPipe();
    // Without createThread the context is complete at this point, and destroy will find no context
    // thread to join.
    if (!c->createThread) return MQCLIENT_OK;
    // The thread is handed the opaque handle, not the address of the record.
    ok = _mqClient_startThread(&c->contextThread, _mqClient_contextThread, *context_p) == 0;
  }
  if (ok) return MQCLIENT_OK;
  // Keep the failure's last error across the teardown.
  mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
  // Destroy works on a copy of the handle; the caller's variable is cleared below whatever destroy
  // returns.
  mqClient_opaqueContext h = *context_p;
  mqClient_context_destroy(&h);
  _mqClient_error_restore(&saved);
  *context_p = nullptr;
  return MQCLIENT_FAIL;
}

// Tears down in a fixed order: mark and unlink under the global mutex, destroy the listed
// sessions, stop the dispatcher and the threads, settle pending commands, wait for liveSessions to
// reach zero, then free. Sessions go while the loop can still write out their data, and the record
// goes last because sessions and senders use its mutex until they leave.
extern "C" mqClient_returnCode_t mqClient_context_destroy(mqClient_opaqueContext *context_p) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "mqClient_initialize not called before mqClient_context_destroy");
    return MQCLIENT_FAIL;
  }
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  // Lookup, the test of destroying and the setting of it share one hold of this mutex, so only one
  // of two competing callers goes on to the teardown.
  _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
  if (context_p == nullptr) {
    _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Null context reference in mqClient_context_destroy");
    return MQCLIENT_FAIL;
  }
  _mqClient_context_t *c = _mqClient_contextLookup(*context_p);
  if (c == nullptr) {
    _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in mqClient_context_destroy", *context_p);
    return MQCLIENT_FAIL;
  }
  // A second call reports success at once without waiting, so MQCLIENT_OK here does not mean that
  // the first call has finished.
  if (c->destroying) {
    _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
    return MQCLIENT_OK;
  }
  // Destroying joins the context thread and frees the record it runs on;
  // from that thread itself this would free memory still in use.
  if (c->contextThread.created.load() && _mqClient_isContextThread(c)) {
    _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CANNOT_BLOCK_IN_CONTEXT, MQCLIENT_LOG_WARNING,
                       "mqClient_context_destroy cannot be called from the thread of context %u", c->contextNum);
    return MQCLIENT_FAIL;
  }
  // Session creation tests this flag under the global mutex before it calls
  // _mqClient_context_sessionComing, so no new session joins the count that is awaited below.
  c->destroying = true;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_context_destroy called, context %u", c->contextNum);
  bool listed = false;
  for (_mqClient_context_t *p = g.contextList_p; p != nullptr; p = p->next_p)
    if (p == c) listed = true;
  if (!listed) {
    _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
    return MQCLIENT_OK;
  }
  if (c->prev_p) c->prev_p->next_p = c->next_p; else g.contextList_p = c->next_p;
  if (c->next_p) c->next_p->prev_p = c->prev_p;
  c->next_p = c->prev_p = nullptr;
  if (g.liveContexts > 0) --g.liveContexts;

  if (c->mutexCreated) {
    // The context mutex is taken inside the global one, as in
    // _mqClient_lookForExitingContextThread. Taking them in the opposite order elsewhere could
    // deadlock.
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    _mqClient_timers_disableCallbacks(c);
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  }
  // Off the list and marked as being destroyed, the context is this call's
  // alone. The global mutex goes before the sessions do: each session's
  // destroy may wait up to its flush limit for a peer that stopped reading,
  // and every other context's creation and destruction takes that mutex.
  // The context thread's exit takes it too (thread-data destructor), so it
  // must be free while we join.
  _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
  // Sessions are destroyed one at a time. The link lives in the session
  // record: once the context mutex is released only a session claimed here
  // is sure to be still there.
  for (;;) {
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    // The head is read afresh in each round, because sessions may remove themselves while the
    // mutex is free.
    _mqClient_sessionLink_t *link = c->sessionList_p;
    void *session_p = nullptr;
    void (*destroy)(void *) = nullptr;
    if (link != nullptr) {
      c->sessionList_p = link->next_p;
      if (link->next_p) link->next_p->prev_p = nullptr;
      // Once popped, the link is no longer found by _mqClient_context_removeSession, so the
      // session's own removal does not lower sessionCount a second time.
      link->next_p = link->prev_p = nullptr;
      if (c->sessionCount > 0) --c->sessionCount;
      // A link without a claim function counts as claimed. When the claim is refused, destroy
      // stays null and the session is left to the destroy that came first; the loop still moves on
      // to the next link.
      if (link->claim == nullptr || link->claim(link->session_p)) {
        session_p = link->session_p;
        destroy = link->destroy;
      }
    }
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    // Only the pointer's value is tested here. The link may already be freed if the claim was
    // refused, so it must not be dereferenced after the unlock.
    if (link == nullptr) break;
    if (destroy) destroy(session_p);
  }

  // Set after the session loop, because flushes stop waiting once it is true; set earlier, it
  // would cut short the flushes of the sessions destroyed above.
  c->loopStopping.store(true);
  _mqClient_messageDispatcher_destroy(&c->dispatcher_p);
  if (c->shmThread.created.load()) _mqClient_contextStopSharedMemThread(c);
  if (c->contextThread.created.load()) {
    // Cleared before the wake-up is sent. The other way round, the loop could wake, still see
    // running as true and go back to waiting.
    c->contextThread.running.store(false);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "mqClient_context_destroy for context %u (context_p->sessionCount = %u) stopping context thread",
                 c->contextNum, c->sessionCount);
    if (c->eventProc.writeFd >= 0) {
      _mqClient_interThreadCmd_t wake;
      // Zeroing leaves confirm at 0, so the send does not wait for an answer from the thread that
      // is being stopped.
      memset(&wake, 0, sizeof wake);
      wake.opcode = _MQCLIENT_EVENTPROC_WAKEUP;
      _mqClient_sendInterThreadCmd(c, &wake, 0, false, "mqClient_context_destroy");
    }
    _mqClient_stopThread(&c->contextThread);
  }
  // The context is off the global list, so the exiting thread's own search cannot clear this. It
  // also drops the owner recorded for a context without a thread.
  c->contextThread.threadID.store(0);
  if (c->mutexCreated) {
    _mqClient_freeInterThreadCmdPipeResource(c);
    _mqClient_readShmThreadCmds(c, "mqClient_context_destroy");
    // Every pending command has run; wake confirmed senders and wait until
    // the last has left before the record can go.
    for (;;) {
      // The mutex is released before each short sleep so that woken senders can take it and leave.
      // There is no time limit: the loop ends only when confirmedSenders is 0.
      _MQCLIENT_MUTEX_LOCK(&c->mutex);
      uint32_t senders = c->confirmedSenders;
      if (senders > 0) _mqClient_condition_releaseBlockedWaiters(&c->cmdCond, "mqClient_context_destroy");
      _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
      if (senders == 0) break;
      _mqClient_sleepUs(1000);
    }
  }

  int waitRc = 0;
  if (c->mutexCreated) {
    _MQCLIENT_MUTEX_LOCK(&c->mutex);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_context_destroy for context %u checking sessionCount (%d) is zero",
                 c->contextNum, (int)c->liveSessions);
    // The deadline is computed once, outside the loop, so repeated wake-ups do not extend it: with
    // the default setting the whole wait lasts about 10 seconds.
    uint64_t expiry = _mqClient_condition_calcAbsExpTime(&c->zeroSessionCond);
    while (c->liveSessions > 0 && waitRc == 0)
      waitRc = _mqClient_condition_wait(&c->zeroSessionCond, expiry, "mqClient_context_destroy");
    uint32_t remaining = c->liveSessions;
    _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
    // The remaining sessions still point to this record and will lock its mutex in
    // _mqClient_context_sessionGone, so the record is deliberately not freed. Only the handle is
    // given up, so later lookups fail.
    if (remaining > 0) {
      _mqClient_freeOpaqueHandle(c->handle);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_WARNING, "Failed to destroy %d sessions",
                         (int)remaining);
      return MQCLIENT_FAIL;
    }
    _mqClient_condition_destroy(&c->cmdCond);
    _mqClient_condition_destroy(&c->zeroSessionCond);
    _mqClient_mutexDestroy(&c->mutex);
  }
  _mqClient_destroyEventProcInfo(c);
  _mqClient_timerState_destroy(&c->timers);
  if (c->shmSem_p != nullptr) {
    char name[64];
    // The record holds no copy of the semaphore's name; it is rebuilt from contextNum and semNum.
    _mqClient_shmBaseName(name, sizeof name, c->contextNum, c->semNum, 's');
    _mqClient_semDestroyShared(&c->shmSem_p, name, true);
  }
  // The handle goes before the memory, so that a lookup cannot return a freed record.
  _mqClient_freeOpaqueHandle(c->handle);
  free(c);
  *context_p = nullptr;
  return MQCLIENT_OK;
}

// Inserts at the head, and destroy pops from the head, so sessions added as A, B, C are destroyed
// as C, B, A. The link must not be on a list already. This raises sessionCount only; liveSessions
// is kept separately by the sessionComing and sessionGone calls.
void _mqClient_context_addSession(_mqClient_context_t *c, _mqClient_sessionLink_t *link) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  link->prev_p = nullptr;
  link->next_p = c->sessionList_p;
  if (c->sessionList_p) c->sessionList_p->prev_p = link;
  c->sessionList_p = link;
  ++c->sessionCount;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
}

// Each call must be matched by one _mqClient_context_sessionGone, also when the creation fails;
// otherwise destroy waits until its deadline and reports failure.
void _mqClient_context_sessionComing(_mqClient_context_t *c) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  ++c->liveSessions;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
}

// Searches the list for the link's address before touching its neighbours, so a link that destroy
// has already popped, or one never added, leaves both the list and sessionCount unchanged.
void _mqClient_context_removeSession(_mqClient_context_t *c, _mqClient_sessionLink_t *link) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  bool found = false;
  for (_mqClient_sessionLink_t *p = c->sessionList_p; p != nullptr; p = p->next_p)
    if (p == link) found = true;
  if (found) {
    if (link->prev_p) link->prev_p->next_p = link->next_p; else c->sessionList_p = link->next_p;
    if (link->next_p) link->next_p->prev_p = link->prev_p;
    if (c->sessionCount > 0) --c->sessionCount;
  }
  link->next_p = link->prev_p = nullptr;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
}

// The caller must not use the context after this returns: once the count is 0 and the mutex is
// free, a waiting destroy may release the record.
void _mqClient_context_sessionGone(_mqClient_context_t *c) {
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  if (c->liveSessions > 0) --c->liveSessions;
  // Waiters are released while the mutex is still held, so destroy cannot wake and destroy the
  // condition while it is being signalled.
  if (c->liveSessions == 0)
    _mqClient_condition_releaseBlockedWaiters(&c->zeroSessionCond, "_mqClient_session_destroyImpl");
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
}

// Returns 0 when the calling thread is one that the context depends on, else 1. Given a context,
// it checks both the context thread and the shared-memory thread; given null, it checks the
// context thread of every listed context, but no shared-memory threads.
int _mqClient_canBlockInThisThread(_mqClient_context_t *c) {
  pthread_t self = pthread_self();
  if (c != nullptr) {
    pthread_t t = c->contextThread.threadID.load();
    pthread_t s = c->shmThread.threadID.load();
    // An ID of 0 stands for no thread, so it is ruled out before pthread_equal.
    if ((t != 0 && pthread_equal(t, self)) || (s != 0 && pthread_equal(s, self))) return 0;
    return 1;
  }
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  if (!g.globalMutexCreated) return 1;
  bool match = false;
  _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
  for (_mqClient_context_t *p = g.contextList_p; p != nullptr && !match; p = p->next_p) {
    pthread_t t = p->contextThread.threadID.load();
    if (t != 0 && pthread_equal(t, self)) match = true;
  }
  _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
  return match ? 0 : 1;
}

// Run by a thread on its way out. It detaches the thread from the contexts that name it and wakes
// those waiting for a command, who would otherwise sit out their timeout for a thread that can no
// longer answer.
void _mqClient_lookForExitingContextThread(void) {
  if (!_mqClient_isInitialized()) return;
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  pthread_t self = pthread_self();
  _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
  for (_mqClient_context_t *p = g.contextList_p; p != nullptr; p = p->next_p) {
    pthread_t t = p->contextThread.threadID.load();
    // The search goes on after a match, since one thread may be recorded as the owner of several
    // contexts that have no thread of their own.
    if (t == 0 || !pthread_equal(t, self)) continue;
    // ID and running flag are cleared before the waiters are released, so a woken sender sees that
    // the thread is gone and can run the pending commands itself.
    p->contextThread.threadID.store(0);
    p->contextThread.running.store(false);
    _MQCLIENT_MUTEX_LOCK(&p->mutex);
    if (p->cmdCond.waiters != 0)
      _mqClient_condition_releaseBlockedWaiters(&p->cmdCond, "_mqClient_lookForExitingContextThread");
    _MQCLIENT_MUTEX_UNLOCK(&p->mutex);
  }
  _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
}
