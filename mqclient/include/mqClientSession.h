// Sessions: one connection to a message router, created in a context from
// SESSION_* properties. Session events and received messages are delivered
// on the context's thread; the blocking calls here must not be made there.
#pragma once

#include "mqClient.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returns 1 to keep the message (the application frees it later), else 0.
typedef int (*mqClient_session_rxMsgCallbackFunc)(mqClient_opaqueSession session, mqClient_opaqueMsg msg,
                                                  void *user_p);
// The older received-message callback; the message is never kept.
typedef void (*mqClient_session_rxCallbackFunc)(mqClient_opaqueSession session, mqClient_opaqueMsg msg,
                                                void *user_p);

typedef struct mqClient_session_rxCallbackInfo {
  mqClient_session_rxCallbackFunc callback_p;
  void *user_p;
} mqClient_session_rxCallbackInfo_t;

typedef struct mqClient_session_eventCallbackInfo {
  mqClient_sessionEventCallback callback_p;
  void *user_p;
} mqClient_session_eventCallbackInfo_t;

typedef struct mqClient_session_rxMsgCallbackInfo {
  mqClient_session_rxMsgCallbackFunc callback_p;
  void *user_p;
} mqClient_session_rxMsgCallbackInfo_t;

// 48 bytes; the 32-byte form without rxMsgInfo is accepted too.
typedef struct mqClient_sessionFuncInfo {
  mqClient_session_rxCallbackInfo_t rxInfo;
  mqClient_session_eventCallbackInfo_t eventInfo;
  mqClient_session_rxMsgCallbackInfo_t rxMsgInfo;
} mqClient_sessionFuncInfo_t;

#define MQCLIENT_SESSION_FUNC_INFO_LEGACY_SIZE 32

mqClient_returnCode_t mqClient_session_create(mqClient_propertyArray props, mqClient_opaqueContext context,
                                              mqClient_opaqueSession *session_p,
                                              mqClient_sessionFuncInfo_t *funcInfo_p, size_t funcInfoSize);
// Ok when established (blocking), In progress (non-blocking), Not ready or Fail.
mqClient_returnCode_t mqClient_session_connect(mqClient_opaqueSession session);
// Returns after the connection is down and every waiter has been woken.
mqClient_returnCode_t mqClient_session_disconnect(mqClient_opaqueSession session);
// Any thread; the handle is invalid once this returns; clears *session_p.
mqClient_returnCode_t mqClient_session_destroy(mqClient_opaqueSession *session_p);
mqClient_returnCode_t mqClient_session_sendMsg(mqClient_opaqueSession session, mqClient_opaqueMsg msg);
// timeoutMs 0: send with the P2P inbox as reply-to and return In progress.
// Otherwise wait for the correlated reply (*reply_p gets it; the caller frees it).
mqClient_returnCode_t mqClient_session_sendRequest(mqClient_opaqueSession session, mqClient_opaqueMsg msg,
                                                   mqClient_opaqueMsg *reply_p, uint32_t timeoutMs);
// Topic subscriptions; flags MQCLIENT_SUBSCRIBE_FLAGS_*.
mqClient_returnCode_t mqClient_session_topicSubscribeExt(mqClient_opaqueSession session, uint32_t flags,
                                                         const char *topic);
mqClient_returnCode_t mqClient_session_topicUnsubscribeExt(mqClient_opaqueSession session, uint32_t flags,
                                                           const char *topic);
// The P2P inbox topic of the session ("" before it has one).
mqClient_returnCode_t mqClient_session_getP2PTopic(mqClient_opaqueSession session, char *buf, size_t size);
// The value of a read-only session property as text; so far
// SESSION_WEB_TRANSPORT_PROTOCOL_IN_USE ("NULL" for a session without a
// web entry, else the web transport protocol the session uses or tries).
mqClient_returnCode_t mqClient_session_getProperty(mqClient_opaqueSession session, const char *name, char *buf,
                                                   size_t size);
// The numbered session state (0 IDLE ... 7 FAILED_NO_RETRY), -1 for a bad handle.
int32_t mqClient_session_getState(mqClient_opaqueSession session);

#ifndef MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM
#define MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM 0x02u
#define MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO 0x04u
#define MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY 0x08u
#define MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION 0x10u
#endif

#ifdef __cplusplus
}
#endif
