// The per-thread last-error record. It lives first in the thread's
// _mqClient_threadData; when no record can be had a static fallback stands
// in, so mqClient_getLastErrorInfo never returns NULL.
#include <cstdio>
#include <cstring>

#include "mqClientInt.h"

namespace {

// Handed out by address, so it has to outlive the call. mqClient_getLastErrorInfo sets subCode on
// both of its failing paths before returning it, so the code left by one failure is not reported
// for the other.
mqClient_errorInfo_t fallbackError_g = {
    MQCLIENT_SUBCODE_INTERNAL_ERROR, 0,
    "Thread local storage for last error information not available"};

const char notInitText[] = "Can't access error info before mqClient is initialized";

void copyText(char *dst, const char *src) {
  // At most 255 characters are kept; the record is always NUL-terminated.
  if (src == nullptr) src = "";
  // strnlen stops at the limit, so a long source is not read past the part that is kept: 300
  // characters give n = MQCLIENT_ERRORINFO_STR_SIZE - 1, and the terminator lands in the last byte
  // of the record's text.
  size_t n = strnlen(src, MQCLIENT_ERRORINFO_STR_SIZE - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

// The result points at the thread's live record, not at a copy. A later error or reset on the same
// thread changes what the caller sees, so a caller that wants to keep it must copy the struct.
extern "C" mqClient_errorInfo_t *mqClient_getLastErrorInfo(void) {
  if (!_mqClient_isInitialized()) {
    fallbackError_g.subCode = MQCLIENT_SUBCODE_INIT_NOT_CALLED;
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s", notInitText);
    return &fallbackError_g;
  }
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "mqClient_getLastErrorInfo called, threadData_p = '%p'",
               (void *)td);
  if (td == nullptr) {
    fallbackError_g.subCode = MQCLIENT_SUBCODE_INTERNAL_ERROR;
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "mqClient_getLastErrorInfo could not get thread local storage");
    return &fallbackError_g;
  }
  return &td->errorInfo;
}

extern "C" void mqClient_resetLastErrorInfo(void) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s", notInitText);
    return;
  }
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "mqClient_resetLastErrorInfo called, threadData_p='%p'",
               (void *)td);
  if (td == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "mqClient_resetLastErrorInfo could not get thread local storage");
    return;
  }
  memset(&td->errorInfo, 0, sizeof td->errorInfo);
}

void _mqClient_error_setSubCode(mqClient_subCode_t subCode, const char *text) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s", notInitText);
    return;
  }
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  if (td == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Could not access per-thead data to store sub code and error string");
    return;
  }
  // Clearing the whole record first drops the responseCode of an earlier router response. It also
  // means text must not point into this thread's own errorStr, which is wiped before the copy.
  memset(&td->errorInfo, 0, sizeof td->errorInfo);
  td->errorInfo.subCode = subCode;
  copyText(td->errorInfo.errorStr, text);
}

void _mqClient_error_restore(const mqClient_errorInfo_t *saved_p) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s", notInitText);
    return;
  }
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  if (td == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Could not access per-thead data to store error information");
    return;
  }
  // saved_p may be the pointer mqClient_getLastErrorInfo returned, in which case the record is
  // already in place. It must not be null.
  if (saved_p != &td->errorInfo) td->errorInfo = *saved_p;
  // The struct was copied without looking at its text, so termination is forced here.
  td->errorInfo.errorStr[MQCLIENT_ERRORINFO_STR_SIZE - 1] = '\0';
}

// Returns 0 when the mapped sub code equals successSubCode, and then leaves the earlier record
// untouched. Other outcomes return 1, even when no thread record could be had to store the error
// in.
int _mqClient_error_storeRouterResponse(int32_t responseClass, int32_t responseCode,
                                        const char *responseText, int32_t successSubCode) {
  // Classes 0 to 4 go on to the mapping; -1 or 5 is reported as an internal error instead.
  if (responseClass < 0 || responseClass > 4) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Invalid error class of %d", responseClass);
    return 1;
  }
  mqClient_subCode_t sc = _mqClient_error_mapRouterResponse(responseClass, responseCode,
                                                           responseText);
  if ((int32_t)sc == successSubCode) return 0;
  if (!_mqClient_isInitialized()) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s", notInitText);
    return 1;
  }
  _mqClient_threadData_t *td = _mqClient_getThreadData();
  if (td == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR,
                 "Could not access per-thead data to store sub code and router response");
    return 1;
  }
  memset(&td->errorInfo, 0, sizeof td->errorInfo);
  td->errorInfo.subCode = sc;
  td->errorInfo.responseCode = responseCode;
  copyText(td->errorInfo.errorStr, responseText);
  return 1;
}
