// The messaging client's public interface: a flat set of mqClient_* calls on
// opaque handles. Every call returns a mqClient_returnCode; the detail of a
// failure is the calling thread's last error (mqClient_getLastErrorInfo).
#pragma once

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#include "mqClientSubCode.h"

#ifdef __cplusplus
extern "C" {
#endif

enum mqClient_returnCode : int32_t {
  MQCLIENT_FAIL = -1,
  MQCLIENT_OK = 0,
  MQCLIENT_WOULD_BLOCK = 1,
  MQCLIENT_IN_PROGRESS = 2,
  MQCLIENT_NOT_READY = 3,
  MQCLIENT_EOS = 4,
  MQCLIENT_NOT_FOUND = 5,
  MQCLIENT_NOEVENT = 6,
  MQCLIENT_INCOMPLETE = 7,
  MQCLIENT_ROLLBACK = 8,
};
typedef enum mqClient_returnCode mqClient_returnCode_t;

typedef int32_t mqClient_bool_t;

// Opaque handles: a 32-bit table index with a generation, carried in a
// pointer-sized value. Never dereference them; a stale one is refused.
typedef void *mqClient_opaqueContext;
typedef void *mqClient_opaqueSession;
typedef void *mqClient_opaqueFlow;
typedef void *mqClient_opaqueMsg;
typedef void *mqClient_opaqueDatablock;
typedef void *mqClient_opaqueContainer;
typedef void *mqClient_opaqueCacheSession;
typedef void *mqClient_opaqueTransactedSession;

// {name, value, name, value, ..., NULL}: names compare without regard to
// case; numbers are read with base 0 and the whole text must be the number.
typedef const char *const *mqClient_propertyArray;

// The calling thread's last failure. The text is always NUL-terminated.
#define MQCLIENT_ERRORINFO_STR_SIZE 256
typedef struct mqClient_errorInfo {
  mqClient_subCode_t subCode;
  int32_t responseCode;  // router response code, 0 when not from a router
  char errorStr[MQCLIENT_ERRORINFO_STR_SIZE];
} mqClient_errorInfo_t;

enum mqClient_logLevel : int32_t {
  MQCLIENT_LOG_EMERGENCY = 0,
  MQCLIENT_LOG_ALERT = 1,
  MQCLIENT_LOG_CRITICAL = 2,
  MQCLIENT_LOG_ERROR = 3,
  MQCLIENT_LOG_WARNING = 4,
  MQCLIENT_LOG_NOTICE = 5,
  MQCLIENT_LOG_INFO = 6,
  MQCLIENT_LOG_DEBUG = 7,
};
typedef enum mqClient_logLevel mqClient_logLevel_t;

enum mqClient_logCategory : int32_t {
  MQCLIENT_LOG_CATEGORY_ALL = 0,
  MQCLIENT_LOG_CATEGORY_SDK = 1,
  MQCLIENT_LOG_CATEGORY_APP = 2,
};
typedef enum mqClient_logCategory mqClient_logCategory_t;

// Session events, numbered as the event texts are listed.
enum mqClient_sessionEvent : int32_t {
  MQCLIENT_SESSION_EVENT_UP_NOTICE = 0,
  MQCLIENT_SESSION_EVENT_DOWN_ERROR = 1,
  MQCLIENT_SESSION_EVENT_CONNECT_FAILED_ERROR = 2,
  MQCLIENT_SESSION_EVENT_REJECTED_MSG_ERROR = 3,
  MQCLIENT_SESSION_EVENT_SUBSCRIPTION_ERROR = 4,
  MQCLIENT_SESSION_EVENT_RX_MSG_TOO_BIG_ERROR = 5,
  MQCLIENT_SESSION_EVENT_ACKNOWLEDGEMENT = 6,
  MQCLIENT_SESSION_EVENT_ASSURED_PUBLISHING_UP = 7,
  MQCLIENT_SESSION_EVENT_ASSURED_DELIVERY_DOWN = 8,
  MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_ERROR = 9,
  MQCLIENT_SESSION_EVENT_TE_UNSUBSCRIBE_OK = 10,
  MQCLIENT_SESSION_EVENT_CAN_SEND = 11,
  MQCLIENT_SESSION_EVENT_RECONNECTING_NOTICE = 12,
  MQCLIENT_SESSION_EVENT_RECONNECTED_NOTICE = 13,
  MQCLIENT_SESSION_EVENT_PROVISION_ERROR = 14,
  MQCLIENT_SESSION_EVENT_PROVISION_OK = 15,
  MQCLIENT_SESSION_EVENT_SUBSCRIPTION_OK = 16,
  MQCLIENT_SESSION_EVENT_VIRTUAL_ROUTER_NAME_CHANGED = 17,
  MQCLIENT_SESSION_EVENT_MODIFYPROP_OK = 18,
  MQCLIENT_SESSION_EVENT_MODIFYPROP_FAIL = 19,
  MQCLIENT_SESSION_EVENT_REPUBLISH_UNACKED_MESSAGES = 20,
};
typedef enum mqClient_sessionEvent mqClient_sessionEvent_t;

typedef struct mqClient_sessionEventInfo {
  mqClient_sessionEvent_t sessionEvent;
  uint32_t responseCode;  // 0 when none
  const char *info_p;     // never NULL; "" when the raiser gave no text
  void *correlation_p;
} mqClient_sessionEventInfo_t;

typedef void (*mqClient_sessionEventCallback)(mqClient_opaqueSession session,
                                              const mqClient_sessionEventInfo_t *eventInfo_p,
                                              void *user_p);

// Process-wide and constant; never change or free the texts.
typedef struct mqClient_versionInfo {
  const char *version_p;
  const char *dateTime_p;
  const char *variant_p;
} mqClient_versionInfo_t;

// Library life: every successful initialize needs one cleanup; the last
// cleanup tears everything down.
mqClient_returnCode_t mqClient_initialize(mqClient_logLevel_t initialLogLevel,
                                          mqClient_propertyArray props);
mqClient_returnCode_t mqClient_cleanup(void);

mqClient_returnCode_t mqClient_version_get(mqClient_versionInfo_t **version_pp);

// Any thread; reads or clears the calling thread's record. Never NULL.
mqClient_errorInfo_t *mqClient_getLastErrorInfo(void);
void mqClient_resetLastErrorInfo(void);

#ifdef __cplusplus
}
#endif

#if __has_include("mqClientContext.h")
#include "mqClientContext.h"
#endif
#if __has_include("mqClientMsg.h")
#include "mqClientMsg.h"
#endif
#if __has_include("mqClientSession.h")
#include "mqClientSession.h"
#endif
