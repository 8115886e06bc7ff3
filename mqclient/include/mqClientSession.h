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

// A received direct message as the parser left it, before any message
// handle or map is made for it. Every pointer points into the receive
// buffer and is valid only during the view callback; nothing is
// NUL-terminated but the topic.
typedef struct mqClient_rxView {
  const char *topic_p;  // the destination topic
  uint32_t topicLen;
  uint32_t flags;  // MQCLIENT_RXVIEW_FLAG_*
  const char *attachment_p;  // the binary attachment; NULL when it has none
  uint32_t attachmentLen;
  // The encoded user-property map (its 0x2B header first); NULL when the
  // message has none. Read it with mqClient_rxView_getUserPropString.
  const char *userProps_p;
  uint32_t userPropsLen;
  // A reply's correlation id from its header (NUL-terminated; the count
  // excludes the NUL); NULL for a message that is no reply or has none.
  const char *correlationId_p;
  uint32_t correlationIdLen;
  // The map's first property when a text names it and its value is a
  // text, read in place (neither count includes the NUL): what a reader
  // that asks every message for one property mostly needs, found while the
  // view is built. NULL name when the map starts with anything else, or
  // has no field; the map above is the whole truth either way.
  const char *firstPropName_p;
  uint32_t firstPropNameLen;
  const char *firstPropValue_p;
  uint32_t firstPropValueLen;
} mqClient_rxView_t;

#define MQCLIENT_RXVIEW_FLAG_REPLY 0x1u     // a reply message
#define MQCLIENT_RXVIEW_FLAG_REPLY_TO 0x2u  // its header names a reply-to

// Returns 1 when it consumed the message: the message is then not handed to
// the received-message callback and no handle is made for it. 0 lets it go
// on to the received-message callback as if there were no tap.
typedef int (*mqClient_session_rxViewCallbackFunc)(mqClient_opaqueSession session,
                                                   const mqClient_rxView_t *view, void *user_p);
// Called once after the messages of one read were parsed (of the reads of
// one read event, when a read that filled the buffer is followed at once
// by the next), when the view callback saw at least one of them: what it
// consumed can be handed on as one batch.
typedef void (*mqClient_session_rxBatchEndCallbackFunc)(mqClient_opaqueSession session,
                                                        void *user_p);

typedef struct mqClient_session_rxTapInfo {
  mqClient_session_rxViewCallbackFunc view_p;
  mqClient_session_rxBatchEndCallbackFunc batchEnd_p;  // may be NULL
  void *user_p;
} mqClient_session_rxTapInfo_t;

// Installs a receive tap: every direct message the session would deliver to
// its received-message callback (not replies matched to a blocking request,
// not guaranteed messages, not what cache requests take, and not with
// SESSION_TOPIC_DISPATCH on) is first offered to the view callback. Both
// callbacks run where the received-message callback runs. Only before the
// session first connects; a session without a tap does not notice any of
// this. NULL view_p removes the tap.
mqClient_returnCode_t mqClient_session_setRxTap(mqClient_opaqueSession session,
                                                const mqClient_session_rxTapInfo_t *tap_p,
                                                size_t tapSize);
// The string user property `name` of a viewed message, read from its encoded
// map without making one: Ok with the text (not NUL-terminated in the
// count, *len_p excludes the NUL), Not found when the message has no such
// property or none at all, Fail when the property is not a string or the
// map is malformed (last error set).
mqClient_returnCode_t mqClient_rxView_getUserPropString(const mqClient_rxView_t *view,
                                                        const char *name, const char **value_pp,
                                                        uint32_t *len_p);

// A requester's wait for its reply on a session created with
// SESSION_LEADER_FOLLOWER "1": while no other thread reads the session's
// socket, the calling thread takes it from the context thread, reads and
// parses what arrives (its own reply, other requesters' replies, stream
// messages for the receive tap) until done_p(user_p) returns nonzero or
// timeoutMs passes, then hands the socket back. Messages only the context
// thread handles are left to it. With the property on, the receive tap's
// callbacks may therefore run on a requester's thread; the other callbacks
// stay on the context thread. While requesters may read it, the socket's
// file is blocking: the caller waits for bytes inside its read, and the
// library's other reads and writes of the socket pass MSG_DONTWAIT. A
// disconnect shuts the read side of a socket a caller waits in, which ends
// that wait's read at once. Ok when done_p said so, Incomplete when the
// time passed first, In progress when another requester reads the socket
// in such a wait now (it takes this caller's reply as it reads; the two
// callers settle between them who reads next: when the reader leaves with
// its reply the socket stays parked for the requesters, unless one waits
// the ordinary way), Would block when the socket is not the caller's to
// read (the property is off, the connection is not plain TCP, the session
// is not up, the context thread or an event loop keeps it, the caller is
// the context thread) or went back to the context thread before done_p
// said so (a message only it handles, the connection going down): the
// caller then waits for its reply the ordinary way. Fail for a bad handle.
typedef int (*mqClient_session_waitDoneFunc)(void *user_p);
mqClient_returnCode_t mqClient_session_readWhileWaiting(mqClient_opaqueSession session, uint32_t timeoutMs,
                                                        mqClient_session_waitDoneFunc done_p, void *user_p);
// A requester took a reply that an earlier wait read, without waiting: the
// requesters are still at work, so a socket that wait left parked stays
// out of the context thread's hands for another moment (the next wait
// then reads what came meanwhile in one go). Nothing for a session without
// SESSION_LEADER_FOLLOWER or whose socket is not parked; Fail for a bad
// handle.
mqClient_returnCode_t mqClient_session_replyTaken(mqClient_opaqueSession session);
// A requester that readWhileWaiting sent away (Would block) waits for its
// reply the ordinary way: `waits` 1 as that wait starts, 0 when it ends.
// While any such requester waits, a requester that read the socket gives
// it back to the context thread when it leaves instead of parking it, and
// no park keeps it, so that the waiting one's reply is read when it comes.
// Nothing for a session without SESSION_LEADER_FOLLOWER; Fail for a bad
// handle.
mqClient_returnCode_t mqClient_session_waitsElsewhere(mqClient_opaqueSession session, int waits);
// For an event loop's thread that sent a request and goes back to its loop
// instead of waiting: while no other thread reads the session's socket,
// the socket is taken from the context thread and parked, as after a
// requester's reply, and registered (edge-triggered, its event's data the
// session's handle) in `loopSetFd`, an epoll set the loop watches; `loopId` names that set for
// the life of the loop. While the socket stays out of the context
// thread's hands (parked or read by a requester) the set reports bytes
// that arrive, and the loop calls mqClient_session_readParked. A park's
// grace still gives the socket back when nobody reads it: `graceUs` (at
// most 10 s) after the latest park or read of the loop. Ok when
// parked, Would block when the socket is not the caller's to take (as for
// readWhileWaiting): the reply then comes through the context thread.
// Fail for a bad handle.
mqClient_returnCode_t mqClient_session_parkForLoop(mqClient_opaqueSession session, int loopSetFd,
                                                   uint64_t loopId, uint32_t graceUs);
// The loop's set reported the socket: reads and parses what it holds,
// without waiting, while it is parked and no other thread reads it, then
// parks it again (or hands it back, as a requester's wait does). A few
// reads at most: a socket that still holds more then goes back to the
// context thread, so that a stream does not keep the loop. The
// receive tap's and the blocked requests' callbacks run on the calling
// thread. Ok, or Fail for a bad handle.
mqClient_returnCode_t mqClient_session_readParked(mqClient_opaqueSession session);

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
