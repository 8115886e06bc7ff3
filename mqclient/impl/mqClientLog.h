// One logging facility for the whole client. A call site tests the filter
// of its category first (MQCLIENT_LOG does), so a suppressed line costs one
// integer compare and is never formatted. _mqClient_logAndSetError is the
// one way to report a failure: it logs (subject to the SDK filter) and
// stores the message as the calling thread's last error.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>

#include "mqClient.h"

// Read by every log call site on every thread and set at any time, so
// atomic; relaxed, as a level change needs no ordering with other data.
extern std::atomic<int32_t> _mqClient_log_sdkFilterLevel_g;
extern std::atomic<int32_t> _mqClient_log_appFilterLevel_g;

#define _MQCLIENT_LOG_LINE_SIZE 2048

int _mqClient_log_init(int32_t initialLevel);
int _mqClient_log_cleanup(void);
int _mqClient_log_setFile(const char *name);
void _mqClient_log_setFilterLevel(mqClient_logCategory_t category, mqClient_logLevel_t level);
void _mqClient_log_output(mqClient_logCategory_t category, mqClient_logLevel_t level,
                          const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void _mqClient_logAndSetError(mqClient_subCode_t subCode, mqClient_logLevel_t level,
                              const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void _mqClient_logAndSetErrorV(mqClient_subCode_t subCode, mqClient_logLevel_t level,
                               const char *file, int line, const char *format, va_list ap);
void _mqClient_log_emit(mqClient_logCategory_t category, mqClient_logLevel_t level,
                        const char *text);

// Builds "file:line (tid) " into buf (the file's base name cut to 30, the
// line padded so both end at column 36) and returns its length.
int _mqClient_log_formatPrefix(char *buf, size_t size, const char *file, int line);

// Held only while one line is written; a holder must not log.
struct _mqClient_mutex;
struct _mqClient_mutex *_mqClient_log_lock(void);

const char *_mqClient_logLevelName(int32_t level);
const char *_mqClient_logCategoryName(int32_t category);

int _mqClient_version_init(void);

#define MQCLIENT_LOG_IS_ON(level) \
  ((int32_t)(level) <= _mqClient_log_sdkFilterLevel_g.load(std::memory_order_relaxed))
#define MQCLIENT_LOG(level, ...)                                                      \
  do {                                                                                \
    if (MQCLIENT_LOG_IS_ON(level))                                                    \
      _mqClient_log_output(MQCLIENT_LOG_CATEGORY_SDK, (level), __FILE__, __LINE__,    \
                           __VA_ARGS__);                                              \
  } while (0)
#define MQCLIENT_LOG_APP(level, ...)                                                  \
  do {                                                                                \
    if ((int32_t)(level) <= _mqClient_log_appFilterLevel_g.load(std::memory_order_relaxed)) \
      _mqClient_log_output(MQCLIENT_LOG_CATEGORY_APP, (level), __FILE__, __LINE__,    \
                           __VA_ARGS__);                                              \
  } while (0)
// Logs and stores the failure as the thread's last error.
#define MQCLIENT_SET_ERROR(subCode, level, ...) \
  _mqClient_logAndSetError((subCode), (level), __FILE__, __LINE__, __VA_ARGS__)
