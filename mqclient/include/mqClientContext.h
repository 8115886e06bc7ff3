// Contexts: the unit of threading. A context owns one event loop (fd
// callbacks and a poll() wait), one command pipe, one timer table and the
// sessions created in it; every callback of its sessions runs on its thread.
#pragma once

#include "mqClient.h"

#ifdef __cplusplus
extern "C" {
#endif

// Events of an fd registration.
#define MQCLIENT_FD_EVENT_READ 1u
#define MQCLIENT_FD_EVENT_WRITE 2u

typedef void (*mqClient_context_fdCallbackFunc)(mqClient_opaqueContext context, int fd,
                                                uint32_t events, void *user_p);
// An application that watches descriptors itself gives these at creation;
// the context then hands every registration to them and never polls.
typedef mqClient_returnCode_t (*mqClient_context_registerFdFunc)(void *app_p, int fd,
                                                                 uint32_t events,
                                                                 mqClient_context_fdCallbackFunc callback,
                                                                 void *user_p);
typedef mqClient_returnCode_t (*mqClient_context_unregisterFdFunc)(void *app_p, int fd,
                                                                   uint32_t events);

typedef struct mqClient_context_createRegisterFdFuncInfo {
  mqClient_context_registerFdFunc regFdFunc_p;
  mqClient_context_unregisterFdFunc unregFdFunc_p;
  void *user_p;
} mqClient_context_createRegisterFdFuncInfo_t;

typedef struct mqClient_context_createFuncInfo {
  mqClient_context_createRegisterFdFuncInfo_t regFdInfo;
} mqClient_context_createFuncInfo_t;

// A context with its own thread ("CONTEXT_CREATE_THREAD", "1").
#define MQCLIENT_CONTEXT_PROP_CREATE_THREAD "CONTEXT_CREATE_THREAD"

mqClient_returnCode_t mqClient_context_create(mqClient_propertyArray props,
                                              mqClient_opaqueContext *context_p,
                                              mqClient_context_createFuncInfo_t *funcInfo_p,
                                              size_t funcInfoSize);
// Any thread but the context's own; clears *context_p on success.
mqClient_returnCode_t mqClient_context_destroy(mqClient_opaqueContext *context_p);

// One pass of a thread-less context's loop; wait blocks for at most one
// tick. Returns MQCLIENT_NOEVENT when polling found nothing.
mqClient_returnCode_t mqClient_context_processEventsWait(mqClient_opaqueContext context,
                                                         mqClient_bool_t wait);

mqClient_returnCode_t mqClient_context_registerForFdEvents(mqClient_opaqueContext context, int fd,
                                                           uint32_t events,
                                                           mqClient_context_fdCallbackFunc callback,
                                                           void *user_p);
mqClient_returnCode_t mqClient_context_unregisterForFdEvents(mqClient_opaqueContext context,
                                                             int fd, uint32_t events);

// Timers run on the context's thread. An id of MQCLIENT_CONTEXT_TIMER_ID_INVALID
// means no timer; every stop writes it into the caller's variable.
typedef uint32_t mqClient_context_timerId_t;
#define MQCLIENT_CONTEXT_TIMER_ID_INVALID 0xFFFFFFFFu
enum mqClient_context_timerMode : uint32_t {
  MQCLIENT_CONTEXT_TIMER_ONE_SHOT = 0,
  MQCLIENT_CONTEXT_TIMER_REPEAT = 1,
};
typedef void (*mqClient_context_timerCallbackFunc)(mqClient_opaqueContext context, void *user_p);

mqClient_returnCode_t mqClient_context_startTimer(mqClient_opaqueContext context, uint32_t mode,
                                                  uint32_t durationMs,
                                                  mqClient_context_timerCallbackFunc callback,
                                                  void *user_p,
                                                  mqClient_context_timerId_t *timerId_p);
mqClient_returnCode_t mqClient_context_stopTimer(mqClient_opaqueContext context,
                                                 mqClient_context_timerId_t *timerId_p);

#ifdef __cplusplus
}
#endif
