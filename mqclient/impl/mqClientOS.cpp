// Linux form of the operating-system layer. Local semaphores are POSIX
// unnamed semaphores; shared ones are POSIX named semaphores (their names
// begin with "/", see mqClientShm.cpp).
#include "mqClientOS.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>

#include "mqClientInt.h"

namespace {

// Random state: the device is opened on first use; rand() and the fallback
// generator are serialised by one spin lock.
struct randomState {
  // deviceTried with fd still -1 means that the open failed and the fallback generator is in use;
  // the open is not repeated until the state is reset.
  bool deviceTried = false;
  int fd = -1;
  std::atomic_flag spin = ATOMIC_FLAG_INIT;
  unsigned short xsubi[3] = {0, 0, 0};
  const char *path = "/dev/urandom";
};
randomState random_g;

// Holds the spin lock for a scope. It is not recursive: a second guard in the same thread would
// spin forever, so code running under one must not call _mqClient_random or its siblings.
struct spinGuard {
  spinGuard() {
    while (random_g.spin.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~spinGuard() { random_g.spin.clear(std::memory_order_release); }
};

// The descriptor is forgotten, not closed, and path is kept, so a device path set before
// initialization still applies.
void resetRandomState() {
  random_g.deviceTried = false;
  random_g.fd = -1;
  random_g.spin.clear();
}

void freeThreadDataRecord(_mqClient_threadData_t *td) {
  free(td->topicMatch.matches_p);
  free(td->sendList.entries_p);
  free(td);
}

// Runs at thread exit as the destructor of the thread key, for threads that have a record.
// _mqClient_os_cleanup frees its own record directly and so skips the look for an exiting context
// thread.
extern "C" void freeThreadData(void *arg) {
  _mqClient_lookForExitingContextThread();
  freeThreadDataRecord(static_cast<_mqClient_threadData_t *>(arg));
}

}  // namespace

unsigned long long _mqClient_threadIdNumber(void) {
  return (unsigned long long)pthread_self();
}

// Writes the text into buf and returns buf, so the call can stand directly among the arguments of
// a log call. ENOENT gives "No such file or directory (2)"; a number without a text, such as 9999,
// gives "Unknown Error (9999)".
const char *_mqClient_osErrorText(int err, char *buf, size_t size) {
  if (err == 0) {
    snprintf(buf, size, "Unexpected error 0. Caller may not be thread safe");
    return buf;
  }
  char tmp[200];
  // GNU strerror_r returns the text (possibly static), never fails.
  const char *msg = strerror_r(err, tmp, sizeof tmp);
  if (msg == nullptr || strncmp(msg, "Unknown error", 13) == 0)
    snprintf(buf, size, "Unknown Error (%d)", err);
  else
    snprintf(buf, size, "%s (%d)", msg, err);
  return buf;
}

// format holds exactly one "%s", which receives the error text.
void _mqClient_logOsError(int err, const char *format) {
  char text[256];
  _mqClient_osErrorText(err, text, sizeof text);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, format, text);
}

// Returns 1 when the socket would merely block and the call can be tried again, 0 for a real
// error. errno is copied first because logging may change it.
int _mqClient_checkSocketErrno(void) {
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return 1;
  char text[256];
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "System Error on socket, error = %s, errno = %d",
               _mqClient_osErrorText(e, text, sizeof text), e);
  return 0;
}

// errno 0 is taken to mean that the peer closed. A read that returns 0 does not set errno, so an
// older value has to be cleared before the socket call for this text to appear.
char *_mqClient_socketErrorText(char *buf, size_t size) {
  int e = errno;
  if (e == 0)
    snprintf(buf, size, "Peer closed socket");
  else
    _mqClient_osErrorText(e, buf, size);
  return buf;
}

int _mqClient_mutexInit(_mqClient_mutex_t *m) {
  m->lastLockedFile_p = m->lastUnlockedFile_p = "";
  m->lastLockedLine = m->lastUnlockedLine = 0;
  int rc = pthread_mutex_init(&m->mutex, nullptr);
  if (rc != 0) {
    _mqClient_logOsError(rc, "Could not initialize mutex, error = %s");
    return -1;
  }
  return 0;
}

int _mqClient_mutexDestroy(_mqClient_mutex_t *m) {
  int rc = pthread_mutex_destroy(&m->mutex);
  if (rc != 0) {
    char fmt[512];
    // %%s comes out of this pass as %s, the one place that _mqClient_logOsError fills with the
    // error text.
    snprintf(fmt, sizeof fmt, "Could not destroy mutex lastLocked at %s:%d error = %%s",
             m->lastLockedFile_p ? m->lastLockedFile_p : "", m->lastLockedLine);
    _mqClient_logOsError(rc, fmt);
    return -1;
  }
  return 0;
}

int _mqClient_mutexLock(_mqClient_mutex_t *m, const char *file, int line) {
  int rc = pthread_mutex_lock(&m->mutex);
  int result = 0;
  if (rc != 0) {
    // The text is built before the lastLocked fields are overwritten, so it names the previous
    // locker beside the place that failed.
    char fmt[512];
    snprintf(fmt, sizeof fmt, "Could not lock mutex at %s:%d, lastLocked at %s:%d error = %%s",
             file, line, m->lastLockedFile_p ? m->lastLockedFile_p : "", m->lastLockedLine);
    char text[256];
    _mqClient_osErrorText(rc, text, sizeof text);
    char msg[800];
    snprintf(msg, sizeof msg, fmt, text);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "%s", msg);
    result = -1;
  }
  m->lastLockedFile_p = file;
  m->lastLockedLine = line;
  return result;
}

int _mqClient_mutexUnlock(_mqClient_mutex_t *m, const char *file, int line) {
  // Recorded while still held: after the unlock the fields belong to the
  // next owner.
  m->lastUnlockedFile_p = file;
  m->lastUnlockedLine = line;
  int rc = pthread_mutex_unlock(&m->mutex);
  if (rc != 0) {
    _mqClient_logOsError(rc, "Could not unlock mutex, error = %s");
    return -1;
  }
  return 0;
}

// Returns 0 when the lock was taken, 1 when it is already held and -1 for a real error, so 1 is an
// ordinary outcome.
int _mqClient_mutexTryLock(_mqClient_mutex_t *m) {
  int rc = pthread_mutex_trylock(&m->mutex);
  if (rc == 0) return 0;
  if (rc == EBUSY) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_DEBUG,
                       "Try lock on mutex, mutex not available");
    return 1;
  }
  _mqClient_logOsError(rc, "Could not try lock mutex, error = %s");
  return -1;
}

// ---- semaphores ----

int _mqClient_semInitLocal(_mqClient_semaphore_t *s) {
  s->kind = _MQCLIENT_SEM_LOCAL;
  s->shared_p = nullptr;
  if (sem_init(&s->local, 0, 0) != 0) {
    _mqClient_logOsError(errno, "Could not create init semaphore, error = %s");
    return -1;
  }
  sem_post(&s->local);  // starts with count 1
  return 0;
}

// The record is handed out before the open, so a failed open returns -1 but still leaves the
// caller a record to release with _mqClient_semDestroyShared. Only when the allocation fails is
// *out_pp left untouched.
int _mqClient_semInitShared(_mqClient_semaphore_t **out_pp, unsigned initial, const char *name,
                            bool creator) {
  _mqClient_semaphore_t *s = static_cast<_mqClient_semaphore_t *>(calloc(1, sizeof *s));
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for semaphore '%s'", name);
    return -1;
  }
  s->kind = _MQCLIENT_SEM_SHARED;
  *out_pp = s;
  // Only this user may post or take it.
  const mode_t mode = 0600;
  // Linux names need a leading "/"; the caller's name is used in texts.
  char osName[128];
  snprintf(osName, sizeof osName, "%s%s", name[0] == '/' ? "" : "/", name);
  // The creator's name holds its process id and a fresh number: one that
  // exists is a dead process's leftover, with a count that is not ours, so
  // it is replaced. The other side opens the peer's semaphore and never
  // creates one: a name it made would outlive both sides.
  int flags = creator ? (O_CREAT | O_EXCL) : 0;
  s->shared_p = sem_open(osName, flags, mode, initial);
  if (s->shared_p == SEM_FAILED && creator && errno == EEXIST) {
    sem_unlink(osName);
    s->shared_p = sem_open(osName, flags, mode, initial);
  }
  if (s->shared_p == SEM_FAILED) {
    int e = errno;
    s->shared_p = nullptr;
    char text[256];
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_NOTICE,
                       "Could not create shared memory semaphore '%s' with flags %o and mode %o, "
                       "error = %s",
                       name, (unsigned)flags, (unsigned)mode,
                       _mqClient_osErrorText(e, text, sizeof text));
    return -1;
  }
  return 0;
}

// Releases this side's handle and, for the creator, the name as well. Unlinking removes only the
// name: a peer that has the semaphore open can go on using it until it closes it. The name must be
// the one given at init, as the same "/" rule is applied to it here. A failed close is logged, and
// the record is still freed.
int _mqClient_semDestroyShared(_mqClient_semaphore_t **s_pp, const char *name, bool creator) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_semDestroyShared(%s, %s) ",
               creator ? "creator" : "client", name);
  _mqClient_semaphore_t *s = *s_pp;
  if (s == nullptr) return 0;
  if (s->kind != _MQCLIENT_SEM_SHARED) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not destroy semaphore, got semaphore type %d, expected %d", s->kind,
                       _MQCLIENT_SEM_SHARED);
    *s_pp = nullptr;
    return -1;
  }
  if (s->shared_p != nullptr && sem_close(s->shared_p) != 0)
    _mqClient_logOsError(errno, "Could not close semaphore, error = %s");
  if (creator) {
    char osName[128];
    snprintf(osName, sizeof osName, "%s%s", name[0] == '/' ? "" : "/", name);
    sem_unlink(osName);
  }
  free(s);
  *s_pp = nullptr;
  return 0;
}

// The structure belongs to the caller and is not freed. No thread may be waiting on it any more,
// since destroying a semaphore with waiters is undefined.
int _mqClient_semDestroyLocal(_mqClient_semaphore_t *s) {
  if (s->kind != _MQCLIENT_SEM_LOCAL) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not destroy semaphore, got semaphore type %d, expected %d", s->kind,
                       _MQCLIENT_SEM_LOCAL);
    return -1;
  }
  if (sem_trywait(&s->local) == 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Decremented signal before destroy");
  sem_destroy(&s->local);
  return 0;
}

// A shared record whose open failed has a null shared_p, so it may only be destroyed, not waited
// on or posted.
static sem_t *platformSem(_mqClient_semaphore_t *s) {
  return s->kind == _MQCLIENT_SEM_LOCAL ? &s->local : s->shared_p;
}

int _mqClient_semWait(_mqClient_semaphore_t *s) {
  while (sem_wait(platformSem(s)) != 0) {
    if (errno == EINTR) continue;
    _mqClient_logOsError(errno, "Could not wait on semaphore, error = %s");
    return -1;
  }
  return 0;
}

int _mqClient_semTryWait(_mqClient_semaphore_t *s) {
  for (;;) {
    if (sem_trywait(platformSem(s)) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_DEBUG,
                         "Try wait on semaphore, semaphore not available (timeout)");
      return 1;
    }
    _mqClient_logOsError(errno, "Could not wait on semaphore, error = %s");
    return -1;
  }
}

int _mqClient_semPostStrict(_mqClient_semaphore_t *s) {
  if (sem_post(platformSem(s)) != 0) {
    _mqClient_logOsError(errno, "Could not post to semaphore, error = %s");
    return -1;
  }
  return 0;
}

int _mqClient_semPost(_mqClient_semaphore_t *s) {
  if (sem_post(platformSem(s)) != 0) {
    // A count at its maximum already lets waiters through, so the lost increment is no failure
    // here; _mqClient_semPostStrict does report it.
    if (errno == EOVERFLOW || errno == ERANGE) return 0;  // count at its maximum
    _mqClient_logOsError(errno, "Could not post to semaphore, error = %s");
    return -1;
  }
  return 0;
}

int _mqClient_semPostNoCheck(_mqClient_semaphore_t *s) {
  (void)sem_post(platformSem(s));
  return 0;
}

// ---- conditions ----

// Waits are intervals: on the default (wall) clock a step or slew of the
// time of day under a wait lengthened or shortened it by as much.
int _mqClient_condInit(pthread_cond_t *c) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc == 0) {
    // Deadlines for _mqClient_condTimedWait must therefore come from the monotonic clock, as
    // _mqClient_expiryAfterUs gives them. A wall-clock value would usually lie far ahead of it,
    // and the wait would go on practically without end.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
  }
  if (rc != 0) {
    _mqClient_logOsError(rc, "Could not create init condition, error = %s");
    return -1;
  }
  return 0;
}

int _mqClient_condDestroy(pthread_cond_t *c) {
  int rc = pthread_cond_destroy(c);
  if (rc != 0) {
    _mqClient_logOsError(rc, "Could not destroy condition, error = %s");
    return -1;
  }
  return 0;
}

int _mqClient_condBroadcast(pthread_cond_t *c) {
  int rc = pthread_cond_broadcast(c);
  if (rc != 0) {
    _mqClient_logOsError(rc, "Could not signal condition, error = %s");
    return -1;
  }
  return 0;
}

// The caller must hold m, which is released during the wait and held again on return, after a
// timeout too. An expiryUs of 0 waits without limit; a deadline already past gives 1. A return of
// 0 can be a spurious wakeup, so the awaited state has to be tested again in a loop.
int _mqClient_condTimedWait(pthread_cond_t *c, _mqClient_mutex_t *m, uint64_t expiryUs) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_condTimedWait(absExpTimeInUs=%lld)",
               (long long)expiryUs);
  int rc;
  if (expiryUs == 0) {
    rc = pthread_cond_wait(c, &m->mutex);
  } else {
    struct timespec ts;
    ts.tv_sec = (time_t)(expiryUs / 1000000u);
    ts.tv_nsec = (long)((expiryUs % 1000000u) * 1000u);
    rc = pthread_cond_timedwait(c, &m->mutex, &ts);
  }
  if (rc == ETIMEDOUT) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_TIMEOUT, MQCLIENT_LOG_DEBUG,
                       "Wait on condition timed out, expiry time %llu us, current time %llu us",
                       (unsigned long long)expiryUs, (unsigned long long)_mqClient_getMonotonicTimeInUs());
    return 1;
  }
  if (rc != 0) _mqClient_logOsError(rc, "Could not wait on condition, error = %s");
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_condTimedWait returned from wait (absExpTimeInUs=%lld)",
               (long long)expiryUs);
  return rc == 0 ? 0 : -1;
}

// ---- time ----

uint64_t _mqClient_getTimeInUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// For how long something has waited: the wall clock may be stepped or
// slewed under a wait, and a half-second limit read on it came out short.
uint64_t _mqClient_getMonotonicTimeInUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// With us = 0 this is the current time, a deadline that is already due, not the 0 that means an
// endless wait.
uint64_t _mqClient_expiryAfterUs(uint64_t us) { return _mqClient_getMonotonicTimeInUs() + us; }

void _mqClient_sleepUs(int32_t us) {
  if (us <= 0) return;
  struct timespec req = {us / 1000000, (long)(us % 1000000) * 1000};
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) {
      _mqClient_logOsError(errno, "Could not nanosleep, error = %s");
      return;
    }
    // Continues with what was left, so that signals do not lengthen the sleep by starting it over.
    req = rem;
  }
}

void _mqClient_formatTimeOfDay(char *buf, size_t size) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  localtime_r(&ts.tv_sec, &tmv);
  size_t n = strftime(buf, size, "%a %b %d %T", &tmv);
  int ms = (int)(((ts.tv_nsec / 1000) + 500) / 1000);
  snprintf(buf + n, size - n, ".%03d %d", ms, tmv.tm_year + 1900);
}

// ---- per-thread data ----

int _mqClient_os_initialize(void) {
  int rc = pthread_key_create(&_mqClient_globalInfo_g.threadKey, freeThreadData);
  resetRandomState();
  if (rc != 0) {
    // Cleared before the error is logged, so that a thread data lookup on the way returns null
    // instead of using a key that does not exist.
    _mqClient_globalInfo_g.threadKeyCreated = false;
    _mqClient_logOsError(rc, "Could not create pthread key, error = %s");
    return -1;
  }
  _mqClient_globalInfo_g.threadKeyCreated = true;
  srand((unsigned)_mqClient_getTimeInUs());
  return 0;
}

// Undoes _mqClient_os_initialize. Deleting a key runs no destructors, so the calling thread's
// record is freed by hand, and other threads should have ended before, as their records are freed
// at thread exit while the key exists. The random device is closed without the spin lock, so no
// thread may be reading from it at that time.
int _mqClient_os_cleanup(void) {
  int result = 0;
  if (_mqClient_globalInfo_g.threadKeyCreated) {
    pthread_key_t key = _mqClient_globalInfo_g.threadKey;
    auto *td = static_cast<_mqClient_threadData_t *>(pthread_getspecific(key));
    if (td != nullptr) {
      pthread_setspecific(key, nullptr);
      freeThreadDataRecord(td);
    }
    _mqClient_globalInfo_g.threadKeyCreated = false;
    int rc = pthread_key_delete(key);
    if (rc != 0) {
      _mqClient_logOsError(rc, "Could not delete pthread key, error = %s");
      result = -1;
    }
  }
  if (random_g.deviceTried) {
    random_g.deviceTried = false;
    if (random_g.fd >= 0) close(random_g.fd);
    random_g.fd = -1;
  }
  return result;
}

// The record is created on a thread's first call and zeroed, so its lists start empty and can be
// freed unused. The result is null before initialization or when the record cannot be allocated or
// stored, and callers must check for that.
_mqClient_threadData_t *_mqClient_getThreadData(void) {
  if (!_mqClient_globalInfo_g.threadKeyCreated) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Invalid TLS key/index=%d", -1);
    return nullptr;
  }
  pthread_key_t key = _mqClient_globalInfo_g.threadKey;
  auto *td = static_cast<_mqClient_threadData_t *>(pthread_getspecific(key));
  if (td != nullptr) return td;
  td = static_cast<_mqClient_threadData_t *>(calloc(1, sizeof *td));
  if (td == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_CRITICAL, "Could not allocate %d bytes for thread storage",
                 (int)sizeof *td);
    return nullptr;
  }
  int rc = pthread_setspecific(key, td);
  if (rc != 0) {
    free(td);
    char text[256];
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not set thread local storage, error = %s",
                 _mqClient_osErrorText(rc, text, sizeof text));
    return nullptr;
  }
  return td;
}

// ---- random ----

void _mqClient_os_setRandomDevicePath(const char *path) {
  // The pointer is stored, not the text, so the string must live as long as the path is in use.
  // Null goes back to the default.
  random_g.path = path ? path : "/dev/urandom";
  if (random_g.fd >= 0) close(random_g.fd);
  random_g.fd = -1;
  random_g.deviceTried = false;
}

static void openRandomDevice() {
  random_g.fd = open(random_g.path, O_RDONLY | O_CLOEXEC);
  if (random_g.fd < 0) {
    char text[256];
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Could not open random number generating device '%s', error = %s",
                 random_g.path, _mqClient_osErrorText(errno, text, sizeof text));
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t v = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec +
                 (uint64_t)_mqClient_threadIdNumber();
    // The seed takes the low 32 bits of v: 0x12345678 gives 0x5678, 0x1234 and 0x1234.
    random_g.xsubi[0] = (unsigned short)(v & 0xFFFF);
    random_g.xsubi[1] = random_g.xsubi[2] = (unsigned short)((v >> 16) & 0xFFFF);
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "FD for random number generating device '%s' is %d",
                 random_g.path, random_g.fd);
  }
  random_g.deviceTried = true;
}

// Fills all 16 bytes or returns -1, in which case buf may be partly written. The fallback
// generator runs under the lock because jrand48 updates xsubi. The device is read after the
// guard's scope has ended, so a slow read does not leave other threads spinning.
int _mqClient_readRandom(unsigned char buf[16]) {
  {
    spinGuard g;
    if (!random_g.deviceTried) openRandomDevice();
    if (random_g.fd < 0) {
      for (int i = 0; i < 16; ++i) buf[i] = (unsigned char)(jrand48(random_g.xsubi) & 0xFF);
      return 0;
    }
  }
  size_t got = 0;
  while (got < 16) {
    ssize_t n = read(random_g.fd, buf + got, 16 - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file sets no errno, so EIO is reported for it.
      _mqClient_logOsError(n < 0 ? errno : EIO, "Could not read from random number device, error = %s");
      return -1;
    }
  }
  return 0;
}

int _mqClient_random(void) {
  spinGuard g;
  return rand();
}

// Writes len bytes in up to three runs: at most 3 to reach a 4-byte boundary, then whole words,
// then the rest. For an address with remainder 1 and len 10 that is 3, 4 and 3 bytes, from three
// calls of rand(). The lock is held throughout, and a len below 1 writes nothing.
void _mqClient_randomFill(unsigned char *buf, int32_t len) {
  if (len < 1) return;
  spinGuard g;
  auto spill = [](unsigned char *p, int32_t n) {
    unsigned v = (unsigned)rand();
    for (int32_t i = 0; i < n; ++i, v >>= 8) p[i] = (unsigned char)(v & 0xFF);
  };
  if (len < 4) {
    spill(buf, len);
    return;
  }
  // The outer & 3 turns 4 into 0 for an aligned address. head is at most 3 and len at least 4
  // here, so the head always fits.
  int32_t head = (int32_t)((4 - ((uintptr_t)buf & 3)) & 3);
  if (head > 0) spill(buf, head);
  int32_t i = head;
  for (; i + 4 <= len; i += 4) {
    uint32_t w = (uint32_t)rand();
    memcpy(buf + i, &w, 4);
  }
  if (i < len) spill(buf + i, len - i);
}

// ---- names and files ----

int _mqClient_getHostName(char *buf, size_t size) {
  char host[HOST_NAME_MAX + 1];
  if (gethostname(host, sizeof host) != 0) {
    _mqClient_logOsError(errno, "Could not get host name, error = %s");
    if (size > 0) buf[0] = '\0';
    return -1;
  }
  host[HOST_NAME_MAX] = '\0';
  snprintf(buf, size, "%s", host);
  return 0;
}

// Returns 0 in each case: a failed lookup is logged and the name becomes "UNKNOWN-USER".
int _mqClient_getUserName(char *buf, size_t size) {
  if (size == 0) return 0;
  struct passwd pw, *res = nullptr;
  char work[2048];
  int rc;
  do {
    rc = getpwuid_r(getuid(), &pw, work, sizeof work, &res);
  } while (rc == EINTR);
  const char *name = "UNKNOWN-USER";
  if (rc != 0) {
    _mqClient_logOsError(rc, "Could not get user name, error = %s");
  } else if (res == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Could not get user name");
  } else {
    name = pw.pw_name;
  }
  snprintf(buf, size, "%s", name);
  buf[size - 1] = '\0';
  return 0;
}

// An existing file is emptied. On failure *out_pp is null, and with logLockHeld the log lock was
// released and taken again, so whatever it guards may have changed.
int _mqClient_openFileForWrite(const char *name, FILE **out_pp, bool logLockHeld) {
  *out_pp = fopen(name, "w");
  if (*out_pp != nullptr) return 0;
  char text[256];
  _mqClient_osErrorText(errno, text, sizeof text);
  // The report is itself logged, so the log lock must be free meanwhile.
  if (logLockHeld) _MQCLIENT_MUTEX_UNLOCK(_mqClient_log_lock());
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_WARNING,
                     "Could not open file name '%s' for write, error = '%s'", name, text);
  if (logLockHeld) _MQCLIENT_MUTEX_LOCK(_mqClient_log_lock());
  return -1;
}

// f is gone even when this returns -1; it must not be closed or used again.
int _mqClient_closeFile(FILE *f, bool logLockHeld) {
  fflush(f);
  if (fclose(f) == 0) return 0;
  int e = errno;
  if (logLockHeld) _MQCLIENT_MUTEX_UNLOCK(_mqClient_log_lock());
  _mqClient_logOsError(e, "Could not close file, error = %s");
  if (logLockHeld) _MQCLIENT_MUTEX_LOCK(_mqClient_log_lock());
  return -1;
}

int _mqClient_checkThreadAffinity(uint64_t affinity) { return 0; }

// Applies to the whole process and replaces a handler the application may have installed. With
// SIGPIPE ignored, a write to a closed connection fails with EPIPE instead of ending the process.
int _mqClient_ignoreSigPipe(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 0 : -1;
}
