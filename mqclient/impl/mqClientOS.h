// Thin operating-system layer: mutexes that remember where they were last
// locked, semaphores, conditions with absolute-time waits, the per-thread
// record, clocks, sleep, random bytes and names. Failing system calls become
// one log line plus the thread's last error (MQCLIENT_SUBCODE_OS_ERROR).
// Results: 0 success, -1 failure, 1 "not available now" where documented.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>
#include <cstdio>

#include "mqClient.h"

struct _mqClient_context;

// The four location fields are written on every lock and unlock (even a
// failed one) and read only by failure texts.
typedef struct _mqClient_mutex {
  pthread_mutex_t mutex;
  const char *lastLockedFile_p;
  int32_t lastLockedLine;
  const char *lastUnlockedFile_p;
  int32_t lastUnlockedLine;
} _mqClient_mutex_t;

#define _MQCLIENT_MUTEX_STATIC_INIT {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, nullptr, 0}

int _mqClient_mutexInit(_mqClient_mutex_t *m);
int _mqClient_mutexDestroy(_mqClient_mutex_t *m);
int _mqClient_mutexLock(_mqClient_mutex_t *m, const char *file, int line);
int _mqClient_mutexUnlock(_mqClient_mutex_t *m, const char *file, int line);
int _mqClient_mutexTryLock(_mqClient_mutex_t *m);  // 0 locked, 1 busy, -1 failure

#define _MQCLIENT_MUTEX_LOCK(m) _mqClient_mutexLock((m), __FILE__, __LINE__)
#define _MQCLIENT_MUTEX_UNLOCK(m) _mqClient_mutexUnlock((m), __FILE__, __LINE__)

// kind 0: named, visible to other processes; kind 1: in-process counter.
enum { _MQCLIENT_SEM_SHARED = 0, _MQCLIENT_SEM_LOCAL = 1 };
typedef struct _mqClient_semaphore {
  int32_t kind;
  sem_t local;      // kind 1
  sem_t *shared_p;  // kind 0
} _mqClient_semaphore_t;

int _mqClient_semInitLocal(_mqClient_semaphore_t *s);
int _mqClient_semInitShared(_mqClient_semaphore_t **out_pp, unsigned initial, const char *name,
                            bool creator);
int _mqClient_semDestroyLocal(_mqClient_semaphore_t *s);
int _mqClient_semDestroyShared(_mqClient_semaphore_t **s_pp, const char *name, bool creator);
int _mqClient_semWait(_mqClient_semaphore_t *s);
int _mqClient_semTryWait(_mqClient_semaphore_t *s);  // 0 taken, 1 not available
int _mqClient_semPostStrict(_mqClient_semaphore_t *s);
int _mqClient_semPost(_mqClient_semaphore_t *s);
int _mqClient_semPostNoCheck(_mqClient_semaphore_t *s);

// Conditions made here run on the monotonic clock, and so does every
// absolute expiry the waits take (_mqClient_expiryAfterUs); the wall clock
// is for times of day only.
int _mqClient_condInit(pthread_cond_t *c);
int _mqClient_condDestroy(pthread_cond_t *c);
int _mqClient_condBroadcast(pthread_cond_t *c);
// The caller holds m. expiryUs is an absolute monotonic time; 0 waits
// forever. 0 woken, 1 timed out, -1 failure.
int _mqClient_condTimedWait(pthread_cond_t *c, _mqClient_mutex_t *m, uint64_t expiryUs);

// One callback a received message goes to while it is dispatched.
typedef struct _mqClient_topicMatch {
  void *callback_p;
  void *user_p;
} _mqClient_topicMatch_t;

// One per thread that calls the client, zero-filled on first use, freed with
// its two arrays when the thread ends. Only its own thread touches it.
typedef struct _mqClient_threadData {
  mqClient_errorInfo_t errorInfo;  // must stay first
  struct {
    uint32_t numMatches;
    uint32_t flags;
    uint32_t capacity;
    _mqClient_topicMatch_t *matches_p;
  } topicMatch;
  struct {
    uint32_t capacity;
    void *entries_p;
  } sendList;
  char sessionDesc[256];
} _mqClient_threadData_t;

_mqClient_threadData_t *_mqClient_getThreadData(void);

// format holds exactly one "%s" for the error text.
void _mqClient_logOsError(int err, const char *format);
// The text of errno n ("%s (%d)"), "Unknown Error (%d)", or the errno-0 text.
const char *_mqClient_osErrorText(int err, char *buf, size_t size);
int _mqClient_checkSocketErrno(void);  // 1 on EAGAIN, else 0
char *_mqClient_socketErrorText(char *buf, size_t size);
int _mqClient_canBlockInThisThread(struct _mqClient_context *context_p);
// Thread-exit step: a context whose event thread is the exiting thread
// forgets it and releases its blocked waiters.
void _mqClient_lookForExitingContextThread(void);

// Time of day: timestamps that go on the wire or to the user.
uint64_t _mqClient_getTimeInUs(void);
// Intervals, time-outs and expiries.
uint64_t _mqClient_getMonotonicTimeInUs(void);
// The expiry of a wait of us from now, on the monotonic clock.
uint64_t _mqClient_expiryAfterUs(uint64_t us);
void _mqClient_sleepUs(int32_t us);

int _mqClient_os_initialize(void);
int _mqClient_os_cleanup(void);

int _mqClient_readRandom(unsigned char buf[16]);
int _mqClient_random(void);
void _mqClient_randomFill(unsigned char *buf, int32_t len);
int _mqClient_getHostName(char *buf, size_t size);
int _mqClient_getUserName(char *buf, size_t size);
int _mqClient_openFileForWrite(const char *name, FILE **out_pp, bool logLockHeld);
int _mqClient_closeFile(FILE *f, bool logLockHeld);
void _mqClient_formatTimeOfDay(char *buf, size_t size);
int _mqClient_checkThreadAffinity(uint64_t affinity);
int _mqClient_ignoreSigPipe(void);

// Identifier of the calling thread as printed in log lines.
unsigned long long _mqClient_threadIdNumber(void);

// Test hook: make /dev/urandom look absent so the fallback generator runs.
void _mqClient_os_setRandomDevicePath(const char *path);
