// Subscription storage of a session and its topic dispatch tables.
//
// A dispatch table routes a topic to an ordered set of callbacks. Exact
// topics live in `exactDispatch`, a radix tree from the topic (with its NUL)
// to the head of a singly linked callback list kept in ascending order of
// the callback value. Wildcard topics live in a tree of level descriptors:
// each descriptor holds the callbacks of subscriptions that end at it
// (end list) and of those whose next, last level is ">" (">" list), and its
// children: the "*" level child, a radix tree from level text to child, and
// a radix tree from level prefix to child for levels written "prefix*". A
// descriptor's usage count is the number of callbacks stored at or below
// it, so a descriptor is freed exactly when its last subscription goes.
// Matching walks the topic level by level over the set of descriptors the
// levels so far reach (at most 128 at once) and appends every matching
// list to a per-thread match array, which only grows.
//
// Everything here is guarded by the storage mutex (a child session uses its
// parent's). The thread that is delivering a received message holds that
// mutex and is recorded as the dispatching thread, so callbacks it invokes
// may subscribe and unsubscribe without taking the mutex again.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "mqClient.h"
#include "mqClientCondition.h"
#include "mqClientOS.h"
#include "rax.h"

#define _MQCLIENT_MAX_TOPIC_LEN 250
#define _MQCLIENT_TOPIC_BUF_SIZE (_MQCLIENT_MAX_TOPIC_LEN + 1)
#define _MQCLIENT_WILDCARD_MAX_STATES 128
#define _MQCLIENT_TOPIC_MATCH_INITIAL 32

// Subscribe flags (the same set serves subscribe and unsubscribe).
#define MQCLIENT_SUBSCRIBE_FLAGS_WAITFORCONFIRM 0x02u
#define MQCLIENT_SUBSCRIBE_FLAGS_RECEIVE_ALL_DTO 0x04u
#define MQCLIENT_SUBSCRIBE_FLAGS_LOCAL_DISPATCH_ONLY 0x08u
#define MQCLIENT_SUBSCRIBE_FLAGS_REQUEST_CONFIRMATION 0x10u

// Flags of a peer in the source-topic routing table (its node's user value).
#define _MQCLIENT_PEER_FLAG_EXCLUSION 0x01u
#define _MQCLIENT_PEER_FLAG_RECEIVE_ALL_DTO 0x04u

// Marks of the match array (its flags word).
#define _MQCLIENT_TOPICMATCH_DELIVER_TO_SESSION 0x01u
#define _MQCLIENT_TOPICMATCH_EXCLUSION 0x02u

// Response record flags.
#define _MQCLIENT_RESP_FLAG_BLOCKED 0x01u
#define _MQCLIENT_RESP_FLAG_ANSWERED 0x02u
#define _MQCLIENT_RESP_FLAG_P2P 0x04u
#define _MQCLIENT_RESP_FLAG_ADD 0x08u
#define _MQCLIENT_RESP_FLAG_ALREADY_PRESENT_OK 0x10u
#define _MQCLIENT_RESP_FLAG_LOCAL_SUBCODE 0x20u

// Storage states.
#define _MQCLIENT_SUBSTORE_NOT_READY 0
#define _MQCLIENT_SUBSTORE_REAPPLIED 1
#define _MQCLIENT_SUBSTORE_P2P_CONFIRMED 2

// The per-thread match array: count, marks, capacity, entries of
// {callback or peer session, user pointer or peer flags}.
typedef decltype(_mqClient_threadData_t::topicMatch) _mqClient_topicMatchArray_t;

// A topic callback: (session or flow handle, message, user pointer) -> 1
// when it takes the message. Stored as a pointer value so that lists can be
// ordered by it and the routing table can keep a peer session in its place.
typedef int (*_mqClient_topicRxCallbackFunc)(void *opaqueSession, void *msg, void *user_p);

typedef struct _mqClient_topicCallback {
  void *callback_p;  // callback, or the peer session in srcTopicRouting; NULL: session callback
  void *user_p;      // user pointer, or the peer flags in srcTopicRouting
  struct _mqClient_topicCallback *next_p;
  uint32_t ownCallback;  // 1 unless one of the two fan-out callbacks
} _mqClient_topicCallback_t;

typedef struct _mqClient_topicTreeDesc {
  _mqClient_topicCallback_t *endList_p;
  _mqClient_topicCallback_t *gtList_p;  // subscriptions "<this level>/>"
  struct _mqClient_topicTreeDesc *starTreeDesc_p;
  rax *levelTree_p;   // level text -> child
  rax *prefixTree_p;  // prefix of a "prefix*" level -> child
  uint32_t usageCount;
} _mqClient_topicTreeDesc_t;

struct _mqClient_topicDispatchTable;
// Appends a matching callback list to a match array.
typedef mqClient_returnCode_t (*_mqClient_topicCollectFunc)(struct _mqClient_topicDispatchTable *table,
                                                            _mqClient_topicMatchArray_t *match_p,
                                                            _mqClient_topicCallback_t *list_p);

typedef struct _mqClient_topicDispatchTable {
  _mqClient_topicTreeDesc_t root;  // usage count = number of wildcard callbacks
  rax *exactDispatch_p;
  rax *extendedTree_p;  // #share / #noexport key -> _mqClient_extendedTopicEntry_t
  _mqClient_topicCollectFunc collect;
  uint64_t selectionCounter;
  uint8_t routing;  // 1 for srcTopicRouting
  uint32_t callbacksAdded;
  uint32_t callbacksFreed;
  uint32_t descsAdded;
  uint32_t descsFreed;
} _mqClient_topicDispatchTable_t;

// Local subscribers of one #share or #noexport subscription, in a ring.
typedef struct _mqClient_extendedMember {
  void *callback_p;
  void *user_p;
  struct _mqClient_extendedMember *next_p;
  struct _mqClient_extendedMember *prev_p;
  uint8_t noExport;
  uint32_t ownCallback;
} _mqClient_extendedMember_t;

typedef struct _mqClient_extendedTopicEntry {
  _mqClient_extendedMember_t *newest_p;
  _mqClient_extendedMember_t *rrCursor_p;
  int32_t noExportCount;
  int32_t totalCount;
  // Freed while a message is being dispatched: kept, empty, until the
  // dispatch ends, because the match array may still name it.
  struct _mqClient_extendedTopicEntry *deadNext_p;
} _mqClient_extendedTopicEntry_t;

struct _mqClient_subscription;

// Completion of a subscription response: (session handle, error
// information, text, user pointer).
typedef void (*_mqClient_subscriptionDoneFunc)(void *opaqueSession, mqClient_errorInfo_t *info_p,
                                               const char *text, void *user_p);

typedef struct _mqClient_subscriptionResponse {
  struct _mqClient_subscriptionResponse *prev_p;
  struct _mqClient_subscriptionResponse *next_p;
  struct _mqClient_subscriptionResponse *nextOfSubscription_p;
  uint32_t correlationTag;  // 1..0xFFFFFF
  uint32_t responseFlags;
  struct _mqClient_subscription *subscription_p;
  uint32_t expiry;  // context tick
  mqClient_errorInfo_t errorInfo;
  int32_t result;
  _mqClient_subscriptionDoneFunc doneCallback;
  void *doneUser_p;
} _mqClient_subscriptionResponse_t;

typedef struct _mqClient_subscription {
  struct _mqClient_subscription *prev_p;
  struct _mqClient_subscription *next_p;
  _mqClient_subscriptionResponse_t *responseList_p;  // newest first
  uint32_t responseCount;
  uint16_t topicLen;  // including NUL
  uint8_t keep;
  uint8_t stored;
  uint32_t flags;  // subscribe flags & 0x1E, plus 0x10 when 0x02 was given
  const char *wholeTopic_p;
  const char *dispatchTopic_p;  // past "#noexport/" and "#share/<group>/"
  uint8_t shared;
  uint8_t noExport;
  char topic[_MQCLIENT_TOPIC_BUF_SIZE];  // a heap copy is cut to topicLen
} _mqClient_subscription_t;

// Peer subscription changes: (routing session handle, add, topic, flags,
// 0, 0, 0, user pointer).
typedef void (*_mqClient_subscriptionEventFunc)(void *opaqueSession, int add, const char *topic,
                                                uint32_t flags, uint32_t, uint32_t, uint32_t,
                                                void *user_p);

// What the storage needs to know of sessions, filled in by the session
// code; every member may be NULL (then: no name, every peer established,
// priority 1, no selection counter).
typedef struct _mqClient_subscriptionSessionOps {
  const char *(*name)(void *session_p);
  bool (*peerEstablished)(void *peerSession_p);
  uint8_t (*peerPriority)(void *peerSession_p);
  uint64_t *(*peerLastSelected)(void *peerSession_p);
  // Called by deleteEntry under the storage mutex: move the re-apply
  // cursors of the owner's child sessions off `entry` to `successor`.
  void (*moveChildCursors)(void *session_p, _mqClient_subscription_t *entry,
                           _mqClient_subscription_t *successor);
  // Called by freeHashTable under the storage mutex: stop the response
  // timer of the owner.
  void (*stopResponseTimer)(void *session_p);
} _mqClient_subscriptionSessionOps_t;
extern _mqClient_subscriptionSessionOps_t _mqClient_subscriptionSessionOps_g;

typedef struct _mqClient_subscriptionStorage {
  rax *hashTable_p;  // topic -> stored _mqClient_subscription_t
  _mqClient_subscription_t *subListHead_p;
  _mqClient_subscription_t *subListTail_p;
  char p2pInboxSubscription[_MQCLIENT_TOPIC_BUF_SIZE];
  char p2pBaseTopic[_MQCLIENT_TOPIC_BUF_SIZE];
  uint8_t storageReady;
  _mqClient_mutex_t mutex;
  _mqClient_condition_t cond;  // "(un)subscribe window or response"
  uint32_t subscriptionCount;  // stored subscriptions + 1 for the P2P inbox
  uint32_t nextCorrelationTag;
  uint32_t awaitingCount;
  int32_t responseTimerId;  // -1 when not running
  uint32_t timeoutTicks;
  _mqClient_subscriptionResponse_t *responseListHead_p;
  _mqClient_subscriptionResponse_t *responseListTail_p;
  _mqClient_subscriptionResponse_t *awaitingResponseBeforeP2PSent_p;
  bool dispatching;
  pthread_t dispatchingThread;
  _mqClient_topicDispatchTable_t sessionTable;
  _mqClient_topicDispatchTable_t srcTopicRouting;
  int32_t subscriptionStorageState;
  uint32_t p2pReapplyTag;
  _mqClient_subscription_t *reapplyCursor_p;
  uint32_t reappliedCount;
  _mqClient_subscriptionEventFunc subEventCallback;
  void *subEventUser_p;
  char p2pReplyTopic[_MQCLIENT_TOPIC_BUF_SIZE];
  // The owning session (for log texts through the session ops), the depth
  // of nested dispatches and the extended entries freed meanwhile.
  void *session_p;
  uint32_t dispatchDepth;
  _mqClient_extendedTopicEntry_t *deadExtended_p;
} _mqClient_subscriptionStorage_t;

const char *_mqClient_subscriptionStorage_sessionName(const _mqClient_subscriptionStorage_t *s);
// Radix tree keys are the topic bytes.
inline const unsigned char *_mqClient_raxKey(const char *s) { return (const unsigned char *)s; }

// The session side (mqClientSessionSubscribe*.cpp, declared in
// mqClientSessionInt.h) is built on the calls below: the public subscribe
// and unsubscribe calls with their argument checks, store / send / resolve
// of a request, the P2P inbox topic and the re-apply, response slots with
// their limit, waits, timer and completion, and the receive path's
// delivery through dispatchTopicMsg.

// ---- life cycle ----
void _mqClient_topicDispatchTable_init(_mqClient_topicDispatchTable_t *table, bool routing);
mqClient_returnCode_t _mqClient_subscriptionStorage_earlyInit(_mqClient_subscriptionStorage_t *s,
                                                              void *session_p);
// After earlyInit. reapplyFirst_p: the first stored subscription (the
// parent's for a child session), or NULL.
mqClient_returnCode_t _mqClient_subscriptionStorage_init(_mqClient_subscriptionStorage_t *s,
                                                         bool reapplyOn, uint32_t subConfirmTimeoutMs,
                                                         uint32_t tickMs,
                                                         _mqClient_subscription_t *reapplyFirst_p);
// Connection teardown. With re-apply off the caller first fails every
// pending response record with MQCLIENT_SUBCODE_COMMUNICATION_ERROR; this
// then drops the session dispatch table under the storage mutex.
void _mqClient_subscriptionStorage_cleanupConnection(_mqClient_subscriptionStorage_t *s,
                                                     bool reapplyOn);
// Session destruction (only when storage ready). The caller stops the
// response timer first.
void _mqClient_subscriptionStorage_freeHashTable(_mqClient_subscriptionStorage_t *s);
void _mqClient_subscriptionStorage_freeFlowDispatch(_mqClient_subscriptionStorage_t *s,
                                                    _mqClient_topicDispatchTable_t *flowTable);
void _mqClient_subscriptionStorage_freeDispatchTable(_mqClient_topicDispatchTable_t *table);
// Forms "Q:%s" (type 2) or "TE:%s" (type 3) into key; Fail for other types.
mqClient_returnCode_t _mqClient_subscriptionStorage_removeEndpoint(const char *name, int32_t type,
                                                                   const char *funcName, char *key,
                                                                   size_t keySize);

// ---- mutex held by the caller unless it is the dispatching thread ----
bool _mqClient_subscriptionStorage_isDispatchingThread(const _mqClient_subscriptionStorage_t *s);
// Records (or clears) the calling thread as the dispatching thread; the
// storage mutex is held.
void _mqClient_subscriptionStorage_setDispatching(_mqClient_subscriptionStorage_t *s, bool on);
// Takes the storage mutex unless the calling thread is dispatching (which
// already holds it); returns whether it was taken, for the matching unlock.
bool _mqClient_subscriptionStorage_lockUnlessDispatching(_mqClient_subscriptionStorage_t *s);
void _mqClient_subscriptionStorage_unlockIfLocked(_mqClient_subscriptionStorage_t *s, bool locked);

// ---- stored subscriptions (storage mutex held) ----
mqClient_returnCode_t _mqClient_subscriptionStorage_addSubscription(_mqClient_subscriptionStorage_t *s,
                                                                    _mqClient_subscription_t *entry,
                                                                    const char *funcName);
void _mqClient_subscriptionStorage_deleteEntry(_mqClient_subscriptionStorage_t *s,
                                               _mqClient_subscription_t *stored,
                                               const char *funcName);
_mqClient_subscription_t *_mqClient_subscriptionStorage_findSubscription(
    _mqClient_subscriptionStorage_t *s, const char *topic);

// ---- dispatch tables (storage mutex held) ----
// code: 0, or MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT (Ok, nothing
// added), MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT (Fail, routing
// tables), MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND (Ok, nothing removed).
mqClient_returnCode_t _mqClient_subscriptionStorage_addExactTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, void *callback_p, void *user_p,
    bool *requestNeeded_p, int32_t *code_p);
mqClient_returnCode_t _mqClient_subscriptionStorage_addWildcardTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, size_t topicLen, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p);
mqClient_returnCode_t _mqClient_subscriptionStorage_removeExactTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, void *callback_p, void *user_p,
    bool *requestNeeded_p, int32_t *code_p);
mqClient_returnCode_t _mqClient_subscriptionStorage_removeWildcardTopicDispatch(
    _mqClient_topicDispatchTable_t *table, const char *topic, size_t topicLen, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p);
mqClient_returnCode_t _mqClient_subscriptionStorage_lookupTopic(_mqClient_topicDispatchTable_t *table,
                                                                _mqClient_topicMatchArray_t *match_p,
                                                                const char *topic, size_t topicLen,
                                                                bool deliverToOne);
mqClient_returnCode_t _mqClient_subscriptionStorage_lookupWildcardTopic(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p, const char *topic,
    size_t topicLen);
mqClient_returnCode_t _mqClient_subscriptionStorage_collectCallbacks(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
    _mqClient_topicCallback_t *list_p);
mqClient_returnCode_t _mqClient_subscriptionStorage_collectPeerSessions(
    _mqClient_topicDispatchTable_t *table, _mqClient_topicMatchArray_t *match_p,
    _mqClient_topicCallback_t *list_p);
mqClient_returnCode_t _mqClient_topicMatchArray_grow(_mqClient_topicMatchArray_t *match_p);
void _mqClient_topicMatchArray_free(_mqClient_topicMatchArray_t *match_p);

// ---- topics and subscription entries ----
mqClient_returnCode_t _mqClient_validateTopic(const char *topic, size_t len, const char *funcName,
                                              bool *wildcard_p);
void _mqClient_subscriptionStorage_parseTopicPrefixes(_mqClient_subscription_t *entry);
// entry NULL: allocate a heap entry (keep mark set) into *out_pp; else fill
// the caller's temporary entry. topicLen includes the NUL.
mqClient_returnCode_t _mqClient_subscriptionStorage_createEntry(_mqClient_subscriptionStorage_t *s,
                                                                const char *topic, size_t topicLen,
                                                                uint32_t flags,
                                                                _mqClient_subscription_t *entry,
                                                                _mqClient_subscription_t **out_pp,
                                                                const char *funcName);
// The key of a shared / no-export entry in the extended tree.
const char *_mqClient_subscriptionStorage_extendedKey(const _mqClient_subscription_t *entry);

// ---- #share / #noexport local subscribers (storage mutex held) ----
// The router-capability check is the caller's. requestNeeded: this member is
// the first of its kind; code MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT
// when the same member exists.
mqClient_returnCode_t _mqClient_subscriptionStorage_subscribeSharedNoExport(
    _mqClient_subscriptionStorage_t *s, _mqClient_subscription_t *entry, bool wildcard,
    void *callback_p, void *user_p, bool *requestNeeded_p, int32_t *code_p);
// The dispatch-table half of an unsubscribe: the extended member (for a
// shared / no-export entry), then the callback for the dispatch topic.
mqClient_returnCode_t _mqClient_subscriptionStorage_removeTopicDispatch(
    _mqClient_subscriptionStorage_t *s, _mqClient_subscription_t *entry, void *callback_p,
    void *user_p, bool *requestNeeded_p, int32_t *code_p, bool wildcard);

// ---- peer subscriptions in srcTopicRouting (session mutex held) ----
// A peer's subscribe (add) or unsubscribe request. *responseCode_p and
// *responseText_p answer the peer (200 "OK" unless refused); *forward_p:
// report the change through the subscription event callback;
// *routingMark_p: set the routing session's routing mark.
mqClient_returnCode_t _mqClient_subscriptionStorage_handlePeerTopicSub(
    _mqClient_subscriptionStorage_t *s, void *peerSession_p, const char *topic, size_t topicLen,
    bool add, uint32_t flags, bool subscriptionFilter, uint32_t *responseCode_p,
    const char **responseText_p, bool *forward_p, bool *routingMark_p);
// Removes every subscription of a peer that went away, reporting topics no
// other peer keeps with the same flags to the subscription event callback.
mqClient_returnCode_t _mqClient_subscriptionStorage_removeAllForSession(
    _mqClient_subscriptionStorage_t *s, void *peerSession_p, bool lastSession,
    void *opaqueRoutingSession);

// ---- response records (storage mutex held) ----
// The list half of allocating and freeing a response slot; the caller adds
// the outstanding-response limit and its wait, the response timer and the
// wake-up of the storage condition.
#define _MQCLIENT_MAX_CORRELATION_TAG 0xFFFFFFu
// A new unanswered record at the tail of the response list, pushed on
// sub_p's chain when given; Fail (out of memory, last error set) or Ok
// with *tag_p.
mqClient_returnCode_t _mqClient_subscriptionStorage_newResponse(
    _mqClient_subscriptionStorage_t *s, uint32_t responseFlags, _mqClient_subscription_t *sub_p,
    _mqClient_subscriptionDoneFunc done, void *doneUser_p, uint32_t expiry, uint32_t *tag_p,
    const char *funcName);
// The record of tag: the response list searched from the end nearer to the
// tag, then the list awaiting the P2P confirmation (there, answered records
// only with includeAnswered).
_mqClient_subscriptionResponse_t *_mqClient_subscriptionStorage_findResponse(
    _mqClient_subscriptionStorage_t *s, uint32_t tag, bool includeAnswered);
// Takes the record out of its list and its subscription's chain and lowers
// the awaiting count; the record itself is left to the caller to free.
void _mqClient_subscriptionStorage_unlinkResponse(_mqClient_subscriptionStorage_t *s,
                                                  _mqClient_subscriptionResponse_t *r,
                                                  const char *funcName);
void _mqClient_subscriptionStorage_detachResponse(_mqClient_subscriptionResponse_t *r,
                                                  const char *funcName);
// End of a re-apply: every record now waits for the P2P confirmation; the
// ones already waiting follow the response list's records.
void _mqClient_subscriptionStorage_moveResponsesToAwaitingP2P(_mqClient_subscriptionStorage_t *s);

// ---- delivering a received message ----
// How dispatch handles a message without knowing its type.
typedef struct _mqClient_dispatchMsgOps {
  // Copy for the next callbacks once one has taken the message; 0 on success.
  int (*dup)(void *msg, void **copy_pp);
  void (*free)(void *msg);
  bool (*modified)(void *msg);  // changed by the application
} _mqClient_dispatchMsgOps_t;

// The operations on messages known by their handles (mqClient_msg_dup and
// mqClient_msg_free; a received message is never marked modified).
const _mqClient_dispatchMsgOps_t *_mqClient_msg_dispatchOps(void);

// The receiver of messages no topic callback claims.
typedef struct _mqClient_dispatchTarget {
  void *opaqueSession;  // first argument of every callback
  _mqClient_topicRxCallbackFunc rxMsgCallback;  // session message receive callback, or NULL
  void *rxUser_p;
  // Legacy receive callback (result not used); called when rxMsgCallback is NULL.
  void (*legacyRx)(void *opaqueSession, void *msg, void *user_p);
  bool topicDispatch;  // SESSION_TOPIC_DISPATCH
  bool failureForced;  // the session delivers nothing
} _mqClient_dispatchTarget_t;

// Gives msg to the topic callbacks of the session table that match topic
// (topic NULL or topic dispatch off: to the session receive callback). Sets
// *taken when a callback took it; the caller frees a message nobody took.
void _mqClient_subscriptionStorage_dispatchTopicMsg(_mqClient_subscriptionStorage_t *s,
                                                    const _mqClient_dispatchTarget_t *target,
                                                    const _mqClient_dispatchMsgOps_t *ops,
                                                    void *msg, const char *topic, size_t topicLen,
                                                    bool *taken_p);
// The receiver of a consumer flow's messages: the flow's own topic table
// (looked up under the storage mutex when topic dispatch is on), then its
// message receive callback, else its legacy one.
typedef struct _mqClient_flowDispatchTarget {
  void *opaqueFlow;  // first argument of every callback
  int32_t flowId;
  _mqClient_topicDispatchTable_t *table;
  _mqClient_topicRxCallbackFunc rxMsgCallback;
  void *rxUser_p;
  void (*legacyRx)(void *opaqueFlow, void *msg, void *user_p);
  bool topicDispatch;
} _mqClient_flowDispatchTarget_t;

// Gives a flow's message to the flow's topic callbacks that match it or to
// its receive callback; true when one took it (the caller frees it
// otherwise). callbackCount_p, when not NULL, gets the number of topic
// callbacks that matched.
bool _mqClient_subscriptionStorage_dispatchFlowMsg(_mqClient_subscriptionStorage_t *s,
                                                   const _mqClient_flowDispatchTarget_t *target,
                                                   const _mqClient_dispatchMsgOps_t *ops, void *msg,
                                                   const char *topic, size_t topicLen, uint64_t msgId,
                                                   uint32_t *callbackCount_p);
// The several-callbacks step: the message to each entry in order, a copy
// made for the next ones once one takes it. flowId names the flow whose
// callbacks they are, -1 for a session's.
void _mqClient_subscriptionStorage_deliverToMatches(const _mqClient_dispatchMsgOps_t *ops,
                                                    void *opaqueSession, void *msg,
                                                    const _mqClient_topicMatch_t *matches,
                                                    uint32_t count, const char *sessionName,
                                                    bool noExport, bool *taken_p, int32_t flowId = -1);
int _mqClient_subscriptionStorage_sharedRxCallback(void *opaqueSession, void *msg, void *user_p);
int _mqClient_subscriptionStorage_noExportRxCallback(void *opaqueSession, void *msg, void *user_p);
