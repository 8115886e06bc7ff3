// Internal threads: start, stop, affinity and the context thread's body.
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "mqClientContextInt.h"

// Starts and stops internal threads through a shared _mqClient_threadInfo_t and supplies the loop
// that a context's own thread runs. Starting raises the flags and then creates the thread; the
// loop in _mqClient_contextThread processes events for as long as the running flag holds, after
// trying to pin itself to the requested CPUs. Stopping works only after a start that succeeded: it
// lowers the flags, then joins the thread, or detaches it when a thread stops itself.
int _mqClient_startThread(_mqClient_threadInfo_t *t, _mqClient_threadFunc fn, void *arg_p) {
  if (t->running.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not create '%s'; thread already running", t->name);
    return -1;
  }
  // Set before the thread exists so that its loop condition holds at once.
  t->running.store(true);
  t->created.store(true);
  pthread_t id;
  int rc = pthread_create(&id, nullptr, fn, arg_p);
  if (rc != 0) {
    char text[256];
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not create '%s', error = %s", t->name,
                       _mqClient_osErrorText(rc, text, sizeof text));
    t->running.store(false);
    t->created.store(false);
    t->threadID.store(0);
    return -1;
  }
  // The new thread may already have stored the same id itself. toJoin is kept apart because
  // threadID can also be filled in by _mqClient_processTimers for a thread that was not created
  // here.
  t->threadID.store(id);
  t->toJoin = id;
  return 0;
}

// After a failed join or detach the flags and ids are cleared all the same, so a second stop is
// refused by the first check instead of joining one thread twice.
int _mqClient_stopThread(_mqClient_threadInfo_t *t) {
  if (!t->created.load()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Attempt to stop '%s' when not created", t->name);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "threadInfo_p: threadID '%08llx', toJoin '%08llx', running '%d'",
                 (unsigned long long)t->threadID.load(), (unsigned long long)t->toJoin,
                 (int)t->running.load());
    return -1;
  }
  if (t->toJoin == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Attempt to stop '%s' when thread id is null", t->name);
    return -1;
  }
  // Has to precede the join: the context thread reads this flag between passes, and joining first
  // could wait forever.
  t->running.store(false);
  t->created.store(false);
  int result = 0;
  char text[256];
  // A thread cannot join itself, so a stop made on the thread being stopped detaches it. The call
  // then returns while that thread is still running, and its resources are released when it ends.
  if (pthread_equal(t->toJoin, pthread_self())) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_stopThread called on threadID '%08llx' from thread '%08llx'",
                 (unsigned long long)t->toJoin, _mqClient_threadIdNumber());
    int rc = pthread_detach(t->toJoin);
    if (rc != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not detach '%s' exit, error = %s", t->name,
                         _mqClient_osErrorText(rc, text, sizeof text));
      result = -1;
    }
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_stopThread wait for threadID '%08llx' from thread '%08llx'",
                 (unsigned long long)t->toJoin, _mqClient_threadIdNumber());
    int rc = pthread_join(t->toJoin, nullptr);
    if (rc != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Could not wait for '%s' exit, error = %s", t->name,
                         _mqClient_osErrorText(rc, text, sizeof text));
      result = -1;
    }
  }
  unsigned long long was = (unsigned long long)t->toJoin;
  t->threadID.store(0);
  t->toJoin = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_stopThread on threadID '%08llx' complete", was);
  return result;
}

// Linux has no affinity tags: the value is read as a CPU mask (bit n =
// CPU n) and applied with pthread_setaffinity_np.
int _mqClient_setThreadAffinity(_mqClient_threadInfo_t *t, uint64_t affinity) {
  // Zero means no preference and leaves the thread's CPU set as it is.
  if (affinity == 0) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // A mask of 0x5 selects CPU 0 and CPU 2; CPUs from 64 up cannot be named.
  for (int cpu = 0; cpu < 64; ++cpu)
    if (affinity & (1ull << cpu)) CPU_SET(cpu, &set);
  // Applies to the calling thread, with t giving only the name for the log, so the thread to be
  // pinned must make the call itself.
  int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  if (rc != 0) {
    char text[256];
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Could not set CPU affinity to requested value of 0x%llx for '%s', error = %s",
                 (unsigned long long)affinity, t->name, _mqClient_osErrorText(rc, text, sizeof text));
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Set thread affinity tag to 0x%llx for '%s'",
               (unsigned long long)affinity, t->name);
  return 0;
}

void *_mqClient_contextThread(void *contextHandle_p) {
  _mqClient_context_t *c = _mqClient_contextLookup(contextHandle_p);
  if (c == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad context pointer '%p' in _mqClient_contextThread", contextHandle_p);
    return nullptr;
  }
  // Copied once so that the start and end hooks called by this thread come from the same set.
  const _mqClient_threadHooks_t hooks = _mqClient_globalInfo_g.hooks;
  if (hooks.threadStart) hooks.threadStart(hooks.threadStartArg_p);
  // The creator stores the id after pthread_create returns; store it here
  // too so that the first pass already knows its own thread.
  c->contextThread.threadID.store(pthread_self());
  _mqClient_getThreadData();
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Entering internal context thread %08llx for context %u",
               _mqClient_threadIdNumber(), c->contextNum);
  // The result is ignored on purpose: a refused mask costs only the pinning, and the thread still
  // serves its context.
  _mqClient_setThreadAffinity(&c->contextThread, c->threadAffinity);
  while (c->contextThread.running.load()) {
    if (mqClient_context_processEventsWait(contextHandle_p, 1) != MQCLIENT_OK) {
      MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not process events in internal context thread %08llx for context %u",
                   _mqClient_threadIdNumber(), c->contextNum);
      // Ends the loop but leaves created set, so _mqClient_stopThread can still join this thread.
      c->contextThread.running.store(false);
    }
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Exiting internal context thread %08llx for context %u",
               _mqClient_threadIdNumber(), c->contextNum);
  if (hooks.threadEnd) hooks.threadEnd(hooks.threadEndArg_p);
  return nullptr;
}
