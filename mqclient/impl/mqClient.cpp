// Library life: mqClient_initialize / mqClient_cleanup and the global
// properties. Calls are counted; only the last cleanup tears down.
#include <ares.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mqClientContextInt.h"
#include "mqClientInt.h"
#include "mqClientSessionInt.h"

_mqClient_globalInfo_t _mqClient_globalInfo_g;
// Each hook may be null and is tested before use: initPools during initialisation, freeLeaked and
// drainPools during cleanup.
_mqClient_msgHooks_t _mqClient_msgHooks_g;

namespace {

// The initialisation mutex is created once per process by the first caller
// (atomic counter); the others poll until {done, result} is published. It
// is never destroyed.
_mqClient_mutex_t initMutex_g;
std::atomic<int32_t> initMutexCount_g{0};
std::atomic<bool> initMutexDone_g{false};
// Needs no atomic: it is written before the release store to initMutexDone_g, and other threads
// read it after an acquire load has seen true.
int initMutexResult_g = 0;

// Each caller gets the result of the one creation, so a failure holds for the rest of the process.
int ensureInitMutex() {
  if (initMutexDone_g.load(std::memory_order_acquire)) return initMutexResult_g;
  // fetch_add returns the old value, so one thread sees 0 and creates the mutex.
  if (initMutexCount_g.fetch_add(1) == 0) {
    initMutexResult_g = _mqClient_mutexInit(&initMutex_g);
    initMutexDone_g.store(true, std::memory_order_release);
  } else {
    while (!initMutexDone_g.load(std::memory_order_acquire)) _mqClient_sleepUs(100);
  }
  return initMutexResult_g;
}

// Must rise strictly, because readGlobalProperties checks the table even for sizes no property has
// changed.
const uint32_t defaultQuanta[5] = {10240, 32768, 65536, 262144, 1048576};

// Runs before the properties are read, so that they override these values, and again at a start
// after full cleanup, so that earlier settings do not carry over.
void setDefaults() {
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  snprintf(g.sslLibName, sizeof g.sslLibName, "%s", "libssl.1.1.dylib");
  snprintf(g.cryptoLibName, sizeof g.cryptoLibName, "%s", "libcrypto.1.1.dylib");
  snprintf(g.gssKrbLibName, sizeof g.gssKrbLibName, "%s", "libgssapi_krb5.so.2");
  memcpy(g.dbQuantaSize, defaultQuanta, sizeof defaultQuanta);
  g.maxPoolMem = 1073741824u;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
               "Setting defaults. mqClient_globalInfo_g.ssl.sslLibName_a: %s "
               "mqClient_globalInfo_g.ssl.cryptoLibName_a: %s",
               g.sslLibName, g.cryptoLibName);
}

// 0 applied, 1 unknown name, -1 invalid value.
int applyGlobalProperty(const char *name, const char *value) {
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  static const char quantaPrefix[] = "GLOBAL_DBQUANTA_SIZE_";
  if (strncasecmp(name, quantaPrefix, sizeof quantaPrefix - 1) == 0) {
    const char *digit = name + sizeof quantaPrefix - 1;
    // One digit from 0 to 4 must end the name; "GLOBAL_DBQUANTA_SIZE_5" and
    // "GLOBAL_DBQUANTA_SIZE_10" count as unknown names, not as bad values.
    if (digit[0] < '0' || digit[0] > '4' || digit[1] != '\0') return 1;
    long long v;
    // The range is checked before the cast to uint32_t: 4294967295 passes and 4294967296 is
    // refused.
    if (!_mqClient_parseLong(value, &v) || v < 1 || v > 0xFFFFFFFFll) return -1;
    g.dbQuantaSize[digit[0] - '0'] = (uint32_t)v;
    return 0;
  }
  if (strcasecmp(name, "GLOBAL_MAXPOOLMEM") == 0) {
    // Kept as an unsigned 32-bit value; larger numbers are refused rather
    // than silently wrapped to a small limit.
    long long v;
    if (!_mqClient_parseLong(value, &v) || v < 1 || v > 0xFFFFFFFFll) return -1;
    g.maxPoolMem = (uint32_t)v;
    return 0;
  }
  char *target = nullptr;
  if (strcasecmp(name, "GLOBAL_SSL_LIB") == 0) target = g.sslLibName;
  if (strcasecmp(name, "GLOBAL_CRYPTO_LIB") == 0) target = g.cryptoLibName;
  if (strcasecmp(name, "GLOBAL_GSS_KRB_LIB") == 0) target = g.gssKrbLibName;
  if (target == nullptr) return 1;
  // 255 characters and the terminator fill the 256 bytes given to snprintf; a longer name is
  // refused, not cut.
  if (strlen(value) > 255) return -1;
  snprintf(target, 256, "%s", value);
  if (target == g.cryptoLibName)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Setting _mqClient_globalInfo_g.ssl.cryptoLibName_a: %s",
                 g.cryptoLibName);
  return 0;
}

// The array holds names and values in turn and ends at a null name. Names without the GLOBAL_
// prefix are counted and skipped, and an unknown GLOBAL_ name just warns. A null value fails the
// initialisation whatever its name, because it is tested before the prefix; so does an invalid
// value.
bool readGlobalProperties(mqClient_propertyArray props) {
  static const char prefix[] = "GLOBAL_";
  if (props == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "No global properties specified");
    return true;
  }
  int skipped = 0;
  for (size_t i = 0; props[i] != nullptr; i += 2) {
    const char *name = props[i];
    const char *value = props[i + 1];
    if (value == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                         "Global configuration property: '%s' has null data value pointer", name);
      return false;
    }
    if (strncasecmp(name, prefix, sizeof prefix - 1) != 0) {
      ++skipped;
      continue;
    }
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Setting global property '%s', value '%s'", name, value);
    int rc = applyGlobalProperty(name, value);
    if (rc == 1) {
      MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Ignoring unknown global configuration property: '%s'",
                   name);
    } else if (rc < 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Global configuration property '%s' had invalid value '%s'", name, value);
      return false;
    }
  }
  // Checked once the whole array is applied, so the order of the properties does not matter.
  // Setting only GLOBAL_DBQUANTA_SIZE_0 to 32768 fails, because size 1 still has its default of
  // 32768 and equal sizes are refused.
  const uint32_t *q = _mqClient_globalInfo_g.dbQuantaSize;
  for (int i = 0; i < 4; ++i) {
    if (q[i] >= q[i + 1]) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Global configuration property GLOBAL_DBQUANTA_SIZE_%d (value %u) must be "
                         "less than GLOBAL_DBQUANTA_SIZE_%d (value %u)",
                         i, q[i], i + 1, q[i + 1]);
      return false;
    }
  }
  if (skipped > 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "Ignored %d global configuration properties that did not start with '%s'", skipped,
                 prefix);
  return true;
}

// The elements are handed to free, so whatever is pushed on such a list must come from malloc.
void drainFreeList(_mqClient_poolStack_t *head) {
  void *e;
  while ((e = _mqClient_poolStack_pop(head)) != nullptr) free(e);
}

// Callback for _mqClient_handleTable_release during cleanup. The types with a text of their own
// are offered to the freeLeaked hook, and a return of 0 from it ends the report. Otherwise, and
// for other types, the error line is logged.
void reportLeak(uint32_t handle, uint32_t type, void *object_p) {
  void *opaque = _mqClient_handleToOpaque(handle);
  const char *what = nullptr;
  switch (type) {
    case _MQCLIENT_HANDLE_MSG: what = "mqClient_cleanup() found unreleased mqClient_opaqueMsg '%p'"; break;
    case _MQCLIENT_HANDLE_DATABLOCK: what = "mqClient_cleanup() found unreleased data block '%p'"; break;
    case _MQCLIENT_HANDLE_CONTAINER: what = "mqClient_cleanup() found unreleased Container '%p'"; break;
    case _MQCLIENT_HANDLE_CACHE_SESSION:
      what = "mqClient_cleanup() found unreleased cache Session '%p'";
      break;
    default: break;
  }
  if (what != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, what, opaque);
    if (_mqClient_msgHooks_g.freeLeaked != nullptr && _mqClient_msgHooks_g.freeLeaked(type, opaque) == 0)
      return;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "mqClient ptr '%p', type %d, actual ptr '%p' not free after cleanup",
               opaque, (int)type, object_p);
}

}  // namespace

// Base 0 takes the notation from the text: "16" and "0x10" are 16, "010" is 8. Text with anything
// after the number, such as "12k", is refused, and *out_p is written only on success.
bool _mqClient_parseLong(const char *text, long long *out_p) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out_p = v;
  return true;
}

// Holds initMutex_g to the end, so starts and cleanups do not overlap. A failed step leaves the do
// block by break with rc still MQCLIENT_FAIL, and neither initCount nor initDone has changed.
mqClient_returnCode_t _mqClient_initialize(mqClient_logLevel_t initialLogLevel,
                                           mqClient_propertyArray props,
                                           const _mqClient_threadHooks_t *hooks_p) {
  if (ensureInitMutex() != 0) return MQCLIENT_FAIL;
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  _MQCLIENT_MUTEX_LOCK(&initMutex_g);
  // A call on a running library just raises the count; its log level, properties and hooks are
  // ignored.
  if (g.initDone.load()) {
    ++g.initCount;
    _MQCLIENT_MUTEX_UNLOCK(&initMutex_g);
    return MQCLIENT_OK;
  }
  mqClient_returnCode_t rc = MQCLIENT_FAIL;
  do {
    if (hooks_p != nullptr)
      g.hooks = *hooks_p;
    else
      g.hooks = _mqClient_threadHooks_t{};
    if (_mqClient_log_init(initialLogLevel) != 0) break;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_initialize called, init count now %u",
                 (unsigned)g.initCount);
    setDefaults();
    if (!readGlobalProperties(props)) break;
    if (_mqClient_version_init() != 0) break;
    if (_mqClient_os_initialize() != 0) break;
    // Cleanup does not destroy this mutex, so the flag keeps a later start from initialising it
    // twice.
    if (!g.globalMutexCreated) {
      if (_mqClient_mutexInit(&g.globalMutex) != 0) break;
      g.globalMutexCreated = true;
    }
    if (_mqClient_msgHooks_g.initPools != nullptr && _mqClient_msgHooks_g.initPools() != 0) break;
    int ares = ares_library_init(ARES_LIB_INIT_ALL);
    if (ares != ARES_SUCCESS) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "mqClient_initialize unable to initialize C-ARES: '%s'",
                         ares_strerror(ares));
      break;
    }
    g.liveContexts = 0;
    g.contextList_p = nullptr;
    if (_mqClient_handleTable_init() != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                         "Unable to allocate more than %d managed pointers", 0);
      // Once ares_library_init has succeeded, a failing step has to undo it before it leaves.
      ares_library_cleanup();
      break;
    }
    _mqClient_poolStack_init(&g.freeCmdList);
    _mqClient_poolStack_init(&g.freeQueueEltList);
    _mqClient_getUserName(g.userName, sizeof g.userName);
    _mqClient_getHostName(g.computerName, sizeof g.computerName);
    g.processId = (int32_t)getpid();
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "User info: %s, Computer: '%s', ProcessId: %d", g.userName,
                 g.computerName, g.processId);
    if (_mqClient_templateSession_build() != MQCLIENT_OK) {
      ares_library_cleanup();
      break;
    }
    ++g.initCount;
    // Set last, so that a thread that reads true with an acquire load finds the setup finished.
    g.initDone.store(true, std::memory_order_release);
    rc = MQCLIENT_OK;
  } while (false);
  _MQCLIENT_MUTEX_UNLOCK(&initMutex_g);
  return rc;
}

extern "C" mqClient_returnCode_t mqClient_initialize(mqClient_logLevel_t initialLogLevel,
                                                     mqClient_propertyArray props) {
  return _mqClient_initialize(initialLogLevel, props, nullptr);
}

// Undoes one mqClient_initialize. After three of them, the first two cleanups take the count from
// 3 to 1 and the third tears the library down. initMutex_g is held during the teardown, so a start
// in another thread waits until it is over.
extern "C" mqClient_returnCode_t mqClient_cleanup(void) {
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  if (ensureInitMutex() != 0) return MQCLIENT_FAIL;
  _MQCLIENT_MUTEX_LOCK(&initMutex_g);
  if (g.initCount < 1) {
    _MQCLIENT_MUTEX_UNLOCK(&initMutex_g);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INIT_NOT_CALLED, MQCLIENT_LOG_WARNING,
                       "mqClient_initialize not called before mqClient_cleanup");
    return MQCLIENT_FAIL;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_cleanup called, initcalled was %d", g.initCount);
  if (g.initCount >= 2) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_cleanup exit, initCount was %d", g.initCount);
    --g.initCount;
    _MQCLIENT_MUTEX_UNLOCK(&initMutex_g);
    return MQCLIENT_OK;
  }
  if (!g.initDone.load()) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "mqClient_cleanup when initDone not set, initCount re-incremented from %d",
                 g.initCount);
    _MQCLIENT_MUTEX_UNLOCK(&initMutex_g);
    return MQCLIENT_OK;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_cleanup started, initCount was %d", g.initCount);

  // No timer may fire while contexts go; each destroy runs with the global
  // mutex released so that context threads can finish their work.
  _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
  for (_mqClient_context *c = g.contextList_p; c != nullptr; c = c->next_p)
    _mqClient_timer_disarmAll(c);
  while (g.contextList_p != nullptr) {
    mqClient_opaqueContext h = _mqClient_handleToOpaque(g.contextList_p->handle);
    // Remembered to tell whether the destroy took this context off the list, which can change
    // while the mutex is released.
    _mqClient_context *before = g.contextList_p;
    _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
    mqClient_context_destroy(&h);
    _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
    // A context that could not be destroyed is unlinked all the same, so
    // cleanup always ends.
    if (g.contextList_p == before) g.contextList_p = before->next_p;
  }
  g.liveContexts = 0;
  _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);

  drainFreeList(&g.freeCmdList);
  drainFreeList(&g.freeQueueEltList);
  // Gives handles still in use up to 1000 waits of 1000 microseconds, about one second, to be
  // released before they are reported as leaks.
  for (int i = 0; i < 1000 && _mqClient_handleTable_g.inUse.load() > 0; ++i) _mqClient_sleepUs(1000);
  // Has to come before the log cleanup below, because reportLeak writes log lines.
  _mqClient_handleTable_release(reportLeak);
  if (_mqClient_msgHooks_g.drainPools != nullptr) _mqClient_msgHooks_g.drainPools();
  ares_library_cleanup();
  _mqClient_os_cleanup();
  _mqClient_log_cleanup();
  _mqClient_templateSession_free();
  g.initCount = 0;
  g.initDone.store(false, std::memory_order_release);
  _MQCLIENT_MUTEX_UNLOCK(&initMutex_g);
  return MQCLIENT_OK;
}
