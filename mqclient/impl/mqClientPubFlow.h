// The publisher flow: the guaranteed-delivery side of publishing. Every
// session owns one. An assured message is numbered, kept in a fixed window
// of slots until the router acknowledges or rejects it, written when the
// flow may transmit and rewritten when the acknowledgement timer expires or
// the router asks for it; the outcome reaches the application as a session
// event carrying the message's correlation pointer.
//
// The window is one array of windowSize slots used as a ring:
// firstUnacked is the oldest occupied slot, nextSlot the one the next
// message takes, curRetrySlot the next one to (re)write. Occupied slots run
// from firstUnacked up to, not including, nextSlot; ids are consecutive
// inside the window (each queued message takes lastMsgIdSent + 1). A slot's
// stateInfo is 1 when free, 0 when queued and never written, and has bit 1
// once written.
//
// Everything but the send runs on the context thread; the flow's mutex
// guards every field and slot. Lock order: the flow's mutex, then the
// session mutex (a write to the transport).
#pragma once

#include <atomic>
#include <cstdint>

#include "mqClientCondition.h"
#include "mqClientMsg.h"
#include "mqClientOS.h"
#include "mqClientContext.h"

struct _mqClient_session;
struct _mqClient_channel;
struct _mqClient_dmfParser;

enum _mqClient_pubFlowState : int32_t {
  _MQCLIENT_PUBFLOW_INIT = 0,                 // window allocated, no flow bound
  _MQCLIENT_PUBFLOW_UNBOUND = 1,              // a flow is known, the session is not up
  _MQCLIENT_PUBFLOW_DATA_XFER = 2,            // queued messages are written at once
  _MQCLIENT_PUBFLOW_RETRANSMIT = 3,           // rewriting from curRetrySlot
  _MQCLIENT_PUBFLOW_FLOW_CONTROLLED = 4,      // the transport refused a write
  _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED = 5,
  _MQCLIENT_PUBFLOW_NOT_SUPPORTED = 6,        // no assured publishing on this session
};

// Slot states (stateInfo bits).
#define _MQCLIENT_PUBSLOT_FREE 0x1u
#define _MQCLIENT_PUBSLOT_WRITTEN 0x2u

// The part of a message's table that carries the application's
// correlation pointer (returned in acknowledgement and rejection events).
#define _MQCLIENT_PART_CORRELATION_TAG 5u

// Send flag that refuses to wait for room in the window.
#define _MQCLIENT_SEND_NON_BLOCKING 0x800000u

typedef struct _mqClient_pubMsgInfo {
  uint32_t stateInfo;
  uint64_t msgId;
  _mqClient_bufInfo_t parts[_MQCLIENT_MSG_NUM_PARTS];
  uint32_t numParts;
  uint32_t flags;
  mqClient_msg_t *msgCopy_p;  // the window's own copy, or NULL
} _mqClient_pubMsgInfo_t;

typedef struct _mqClient_pubFlow {
  int32_t state;
  std::atomic<int32_t> wouldBlock;
  _mqClient_mutex_t mutex;
  uint32_t nextSlot;
  uint32_t curRetrySlot;
  uint32_t firstUnacked;
  _mqClient_condition_t cond;  // "assured delivery send window not open"
  uint32_t windowSize;
  uint64_t lastMsgIdSent;
  uint64_t lastMsgIdTransmitted;
  uint64_t lastMsgIdAcked;
  uint32_t numMsgSent;
  uint64_t sequenceNumber;
  uint64_t adLastMsgIdAcked;
  uint64_t adLastMsgIdReceived;
  mqClient_context_timerId_t ackTimerId;
  _mqClient_pubMsgInfo_t *slots;
  uint32_t allocatedSlots;
  uint32_t flowId;
  int64_t publisherId;  // -1: none
  char flowName[251];
  int32_t defaultPriority;
  struct _mqClient_session *session_p;
  void *transactedSession_p;  // NULL for the session's own flow
  uint32_t remainingWindow;
  uint64_t enterRetransmitId;
  uint64_t exitRetransmitId;
  uint8_t rollbackOnly;
  // Raised each time blocked senders must give up (session down, destroy):
  // a sender that wakes to a changed count returns Not ready.
  uint32_t releaseCount;
  bool destroyed;
  // Counters (read in tests and logs).
  uint64_t windowFullCount, wouldBlockCount, acksReceived, msgsAcked, msgsRejected;
  uint64_t msgsWritten, msgsRewritten, bytesWritten;
} _mqClient_pubFlow_t;

// ---- life (session creation and destruction) ----
_mqClient_pubFlow_t *_mqClient_pubFlow_new(struct _mqClient_session *s);
int _mqClient_pubFlow_init(_mqClient_pubFlow_t *f, uint32_t windowSize);
void _mqClient_pubFlow_destroy(_mqClient_pubFlow_t *f);
// Senders blocked for room give up (Not ready) and no send waits again.
void _mqClient_pubFlow_failWaiters(_mqClient_pubFlow_t *f);
void _mqClient_pubFlow_free(_mqClient_pubFlow_t *f);
// Session creation: the flow, with the window of SESSION_PUB_WINDOW_SIZE.
int _mqClient_session_createPubFlow(struct _mqClient_session *s);
void _mqClient_pubFlow_stopAckTimer(_mqClient_pubFlow_t *f);
void _mqClient_pubFlow_sessionDown(_mqClient_pubFlow_t *f);
void _mqClient_pubFlow_resetState(_mqClient_pubFlow_t *f);

// ---- sending (any thread) ----
int _mqClient_queueAssuredMsg(_mqClient_pubFlow_t *f, _mqClient_bufInfo_t *parts, uint32_t numParts, uint32_t flags,
                              char *seqNumPos, mqClient_msg_t *msg_p);
void _mqClient_dequeueAssuredMsg(_mqClient_pubFlow_t *f);  // mutex held

// ---- router feedback (context thread) ----
void _mqClient_pubMsgAck(_mqClient_pubFlow_t *f, uint64_t msgId, uint32_t code, const char *text,
                         bool retransmitRequest);
void _mqClient_pubAckTimeoutCallback(mqClient_opaqueContext context, void *user_p);
void _mqClient_pubFlow_retransmitInit(_mqClient_pubFlow_t *f);  // mutex held
// Writes what the window still holds unwritten: 1 once every queued
// message is written, else 0. Mutex held.
int _mqClient_pubFlow_redeliverMessages(_mqClient_pubFlow_t *f);
int _mqClient_pubFlow_redeliverMessagesLocked(_mqClient_pubFlow_t *f);
void _mqClient_pubFlow_startAckTimer(_mqClient_pubFlow_t *f);  // mutex held
int _mqClient_pubFlow_AdHandshakeComplete(_mqClient_pubFlow_t *f);

// A data-protocol response that names the flow: a rejection of one of its
// messages (the session's own flow raises "Message rejected on session").
void _mqClient_pubFlow_handleErrorResponse(_mqClient_pubFlow_t *f, struct _mqClient_dmfParser *p);

// ---- hooks of a transacted session's publisher ----
// The router recreated the transacted session: the window is emptied.
void _mqClient_pubFlow_tr_recreatedUnlocked(_mqClient_pubFlow_t *f);
// Version 4, after a commit or rollback outcome: the window is settled.
void _mqClient_pubFlow_transactionDone_v4(_mqClient_pubFlow_t *f, uint64_t msgId);
// kind 0 none, 1 committed, 2 rolled back. 0.
int _mqClient_pubFlow_transactionDone(_mqClient_pubFlow_t *f, int32_t kind);

// ---- the handshake and the control messages (mqClientPubFlowHandshake.cpp) ----
// Entering the channel's handshake state: the attempt count starts again.
int _mqClient_session_startAdHandshake(struct _mqClient_session *s);
int _mqClient_sendAdHandshake(struct _mqClient_session *s);
void _mqClient_session_stopAdHandshakeTimer(struct _mqClient_session *s);
// Every assured-delivery control message the session receives.
int _mqClient_session_rxAdCtrl(struct _mqClient_channel *ch, struct _mqClient_dmfParser *p);
int _mqClient_pubAdHandshakeReceived(_mqClient_pubFlow_t *f, struct _mqClient_dmfParser *p);
int _mqClient_pubAdHandshake_pubPart_200(_mqClient_pubFlow_t *f, struct _mqClient_dmfParser *p,
                                         const char *channelName);
void _mqClient_pubFlow_openFlow200_tr(_mqClient_pubFlow_t *f, struct _mqClient_dmfParser *p);
int _mqClient_pubFlow_onCloseFlow(struct _mqClient_channel *ch, struct _mqClient_dmfParser *p);
int _mqClient_pubFlow_onAdHandshakeMsg(struct _mqClient_channel *ch, struct _mqClient_dmfParser *p);
_mqClient_pubFlow_t *_mqClient_session_findPubFlow(struct _mqClient_session *s, uint32_t flowId);

// ---- accessors (no locking) ----
const char *_mqClient_pubFlow_stateText(int32_t state);
inline bool _mqClient_pubFlow_isDataXfer(const _mqClient_pubFlow_t *f) { return f->state == _MQCLIENT_PUBFLOW_DATA_XFER; }
inline bool _mqClient_pubFlow_isInit(const _mqClient_pubFlow_t *f) { return f->state == _MQCLIENT_PUBFLOW_INIT; }
inline bool _mqClient_pubFlow_isWindowEmpty(const _mqClient_pubFlow_t *f) {
  return f->slots == nullptr || (f->slots[f->firstUnacked].stateInfo & _MQCLIENT_PUBSLOT_FREE) != 0;
}
inline uint64_t _mqClient_pubFlow_getFirstUnAckedId(const _mqClient_pubFlow_t *f) {
  return f->slots ? f->slots[f->firstUnacked].msgId : 0;
}
inline uint32_t _mqClient_pubFlow_getWindowSize(const _mqClient_pubFlow_t *f) { return f->windowSize; }
inline uint32_t _mqClient_pubFlow_getFlowId(const _mqClient_pubFlow_t *f) { return f->flowId; }
inline int64_t _mqClient_pubFlow_getPublisherId(const _mqClient_pubFlow_t *f) { return f->publisherId; }
inline int32_t _mqClient_pubFlow_getDefaultPriority(const _mqClient_pubFlow_t *f) { return f->defaultPriority; }
inline void _mqClient_pubFlow_setDefaultPriority(_mqClient_pubFlow_t *f, int32_t p) { f->defaultPriority = p; }
inline const char *_mqClient_pubFlow_getFlowName(const _mqClient_pubFlow_t *f) { return f->flowName; }
inline uint64_t _mqClient_pubFlow_getLastMsgIdSent(const _mqClient_pubFlow_t *f) { return f->lastMsgIdSent; }
inline uint64_t _mqClient_pubFlow_getLastMsgIdAcked(const _mqClient_pubFlow_t *f) { return f->lastMsgIdAcked; }
inline void _mqClient_pubFlow_setLastMsgIdAcked(_mqClient_pubFlow_t *f, uint64_t id) { f->lastMsgIdAcked = id; }
inline uint32_t _mqClient_pubFlow_getNumMsgSent(const _mqClient_pubFlow_t *f) { return f->numMsgSent; }
inline uint64_t _mqClient_pubFlow_getSequenceNumber(const _mqClient_pubFlow_t *f) { return f->sequenceNumber; }
inline _mqClient_condition_t *_mqClient_pubFlow_getCondition(_mqClient_pubFlow_t *f) { return &f->cond; }
inline int32_t _mqClient_pubFlow_getState(const _mqClient_pubFlow_t *f) { return f->state; }
inline void _mqClient_pubFlow_setState(_mqClient_pubFlow_t *f, int32_t st) { f->state = st; }
inline bool _mqClient_pubFlow_isRetransmitting(const _mqClient_pubFlow_t *f) {
  return f->state == _MQCLIENT_PUBFLOW_RETRANSMIT || f->state == _MQCLIENT_PUBFLOW_RETRANSMIT_FLOW_CONTROLLED;
}
inline bool _mqClient_pubFlow_isLastQueuedSent(const _mqClient_pubFlow_t *f) {
  uint32_t prev = f->nextSlot == 0 ? f->windowSize - 1 : f->nextSlot - 1;
  return f->slots != nullptr && f->slots[prev].stateInfo != 0;
}
inline bool _mqClient_pubFlow_isRollbackOnly(const _mqClient_pubFlow_t *f) { return f->rollbackOnly != 0; }
inline void _mqClient_pubFlow_setRollbackOnly(_mqClient_pubFlow_t *f) { f->rollbackOnly = 1; }
