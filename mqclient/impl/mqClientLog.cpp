// Log lines: "file:line (tid) message", written under the log lock as
// "category level time line\n" to the log file when one is open and
// otherwise to standard error.
#include "mqClientLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "mqClientInt.h"

// Builds each line in a stack buffer, then writes it under one lock, so lines from different
// threads do not mix. The output functions format a prefix and the message and pass the text to
// emit, which drops it unless init has enabled output. The two filter levels are plain atomics
// outside the lock, so they can be read and changed without waiting. The error variants also store
// the message as the last error, whether or not it is logged.
std::atomic<int32_t> _mqClient_log_sdkFilterLevel_g{0};
std::atomic<int32_t> _mqClient_log_appFilterLevel_g{0};

namespace {

// The lock is created once by whichever caller first bumps the counter;
// the others sleep until the done flag is published, then share the result.
struct logState {
  std::atomic<bool> enabled{false};
  _mqClient_mutex_t lock = _MQCLIENT_MUTEX_STATIC_INIT;
  std::atomic<int32_t> lockInitCount{0};
  std::atomic<bool> lockInitDone{false};
  int lockInitResult = 0;
  FILE *file_p = nullptr;
};
logState log_g;

// The counter is never reset, so creation is tried once per process and a failure is returned to
// every later caller.
int ensureLock() {
  if (log_g.lockInitDone.load(std::memory_order_acquire)) return log_g.lockInitResult;
  if (log_g.lockInitCount.fetch_add(1) == 0) {
    log_g.lockInitResult = _mqClient_mutexInit(&log_g.lock);
    // Published after the result is written; the release and acquire pair makes sure a thread that
    // sees true also sees the result.
    log_g.lockInitDone.store(true, std::memory_order_release);
  } else {
    while (!log_g.lockInitDone.load(std::memory_order_acquire)) _mqClient_sleepUs(100);
  }
  return log_g.lockInitResult;
}

// Gives "b.cpp" for "a/b.cpp", and an empty text for NULL.
const char *baseName(const char *file) {
  if (file == nullptr) return "";
  const char *slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

const char *_mqClient_logLevelName(int32_t level) {
  static const char *const names[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                      "WARNING",   "NOTICE", "INFO",     "DEBUG"};
  return (level >= 0 && level <= 7) ? names[level] : "UNKNOWN";
}

const char *_mqClient_logCategoryName(int32_t category) {
  static const char *const names[] = {"ALL", "SDK", "APP"};
  return (category >= 0 && category <= 2) ? names[category] : "UNKNOWN";
}

// A thread holding this mutex holds up emit and setFile until it lets go.
_mqClient_mutex *_mqClient_log_lock(void) { return &log_g.lock; }

// A level out of range returns -1 with both filters left at NOTICE and output not switched on. If
// the lock cannot be created the levels are still set, but output is not enabled.
int _mqClient_log_init(int32_t initialLevel) {
  _mqClient_log_sdkFilterLevel_g.store(MQCLIENT_LOG_NOTICE, std::memory_order_relaxed);
  _mqClient_log_appFilterLevel_g.store(MQCLIENT_LOG_NOTICE, std::memory_order_relaxed);
  int rc = ensureLock();
  if (initialLevel < 0 || initialLevel > MQCLIENT_LOG_DEBUG) {
    // Output is not enabled yet, so this line is formatted but not written.
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Invalid initial log level of %d specified", initialLevel);
    return -1;
  }
  _mqClient_log_sdkFilterLevel_g.store(initialLevel, std::memory_order_relaxed);
  _mqClient_log_appFilterLevel_g.store(initialLevel, std::memory_order_relaxed);
  if (rc == 0) log_g.enabled.store(true, std::memory_order_release);
  return rc;
}

int _mqClient_log_cleanup(void) {
  // Cleared first so that new lines are turned away before the file closes. A line already past
  // that check finds no file and goes to standard error. The lock is kept for a later init.
  log_g.enabled.store(false, std::memory_order_release);
  _mqClient_log_setFile(nullptr);
  return 0;
}

void _mqClient_log_setFilterLevel(mqClient_logCategory_t category, mqClient_logLevel_t level) {
  if (category == MQCLIENT_LOG_CATEGORY_SDK || category == MQCLIENT_LOG_CATEGORY_ALL)
    _mqClient_log_sdkFilterLevel_g.store(level, std::memory_order_relaxed);
  if (category == MQCLIENT_LOG_CATEGORY_APP || category == MQCLIENT_LOG_CATEGORY_ALL)
    _mqClient_log_appFilterLevel_g.store(level, std::memory_order_relaxed);
}

// NULL or an empty name closes the current file and sends lines back to standard error.
int _mqClient_log_setFile(const char *name) {
  int rc = ensureLock();
  if (rc != 0) return rc;
  _mqClient_mutexLock(&log_g.lock, __FILE__, __LINE__);
  // The old stream is closed before the new one is opened, so naming the same file again never has
  // two streams on it.
  if (log_g.file_p != nullptr) {
    FILE *f = log_g.file_p;
    log_g.file_p = nullptr;
    _mqClient_closeFile(f, true);
  }
  if (name != nullptr && name[0] != '\0') rc = _mqClient_openFileForWrite(name, &log_g.file_p, true);
  _mqClient_mutexUnlock(&log_g.lock, __FILE__, __LINE__);
  return rc;
}

// Returns the number of characters in buf, at most size - 1, so callers can append at buf + n even
// after a cut. size must be at least 1.
int _mqClient_log_formatPrefix(char *buf, size_t size, const char *file, int line) {
  int n = snprintf(buf, size, "%.30s:", baseName(file));
  if (n < 0 || (size_t)n >= size) return n < 0 ? 0 : (int)size - 1;
  // Pads name and line number to 36 columns so the thread ids line up: "mqClientHsm.cpp:" takes
  // 16, leaving 20 for the number.
  int width = 36 - n;
  if (width < 0) width = 0;
  int m = snprintf(buf + n, size - n, "%-*d (%08llx) ", width, line, _mqClient_threadIdNumber());
  if (m < 0) return n;
  return ((size_t)(n + m) >= size) ? (int)size - 1 : n + m;
}

void _mqClient_log_emit(mqClient_logCategory_t category, mqClient_logLevel_t level,
                        const char *text) {
  if (!log_g.enabled.load(std::memory_order_acquire)) return;
  _mqClient_mutexLock(&log_g.lock, __FILE__, __LINE__);
  char tod[80];
  // Read under the lock, so the times are taken in the order the lines are written.
  _mqClient_formatTimeOfDay(tod, sizeof tod);
  const char *cat = _mqClient_logCategoryName(category);
  const char *lvl = _mqClient_logLevelName(level);
  bool written = false;
  if (log_g.file_p != nullptr) {
    // Flushing each line exposes write errors at once. On failure the file is given up, and this
    // line and later ones go to standard error until setFile opens another.
    if (fprintf(log_g.file_p, "%s %s %s %s\n", cat, lvl, tod, text) >= 0 &&
        fflush(log_g.file_p) == 0) {
      written = true;
    } else {
      FILE *f = log_g.file_p;
      log_g.file_p = nullptr;
      _mqClient_closeFile(f, true);
    }
  }
  if (!written) {
    fprintf(stderr, "%s %s %s %s\n", cat, lvl, tod, text);
    fflush(stderr);
  }
  _mqClient_mutexUnlock(&log_g.lock, __FILE__, __LINE__);
}

// Applies no filter level itself. A message too long for the buffer is cut.
void _mqClient_log_output(mqClient_logCategory_t category, mqClient_logLevel_t level,
                          const char *file, int line, const char *format, ...) {
  char buf[_MQCLIENT_LOG_LINE_SIZE];
  int n = _mqClient_log_formatPrefix(buf, sizeof buf, file, line);
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf + n, sizeof buf - n, format, ap);
  va_end(ap);
  _mqClient_log_emit(category, level, buf);
}

void _mqClient_logAndSetErrorV(mqClient_subCode_t subCode, mqClient_logLevel_t level,
                               const char *file, int line, const char *format, va_list ap) {
  char buf[_MQCLIENT_LOG_LINE_SIZE];
  int n = _mqClient_log_formatPrefix(buf, sizeof buf, file, line);
  vsnprintf(buf + n, sizeof buf - n, format, ap);
  // Only the writing depends on the level; the text is formatted regardless, because the
  // last-error store needs it.
  if (MQCLIENT_LOG_IS_ON(level)) _mqClient_log_emit(MQCLIENT_LOG_CATEGORY_SDK, level, buf);
  // The stored text is the message alone, at most 255 characters.
  _mqClient_error_setSubCode(subCode, buf + n);
}

// Wraps the variable arguments for the va_list form, which does all the work.
void _mqClient_logAndSetError(mqClient_subCode_t subCode, mqClient_logLevel_t level,
                              const char *file, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  _mqClient_logAndSetErrorV(subCode, level, file, line, format, ap);
  va_end(ap);
}
