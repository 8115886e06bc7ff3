// Builders of assured-delivery and transaction control messages (DMF
// protocols 9 and 19). The flow and transacted-session records belong to
// guaranteed delivery; the builders take the values they write through the
// small records below, which those records fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqClientDmf.h"

// The publisher flow's values for the handshake.
typedef struct _mqClient_dmfPubFlowState {
  bool isInit = true;  // still in its initial state
  uint64_t lastMsgIdSent = 0;
  bool ackSlotPending = false;
  uint64_t ackSlotMsgId = 0;
  uint32_t windowSize = 0;
  std::string flowName;
} _mqClient_dmfPubFlowState_t;

// A consumer flow's bind request.
typedef struct _mqClient_dmfFlowBind {
  uint32_t correlationTag = 0;
  bool queue = true;  // else a topic endpoint
  std::string endpointName;
  std::string subscriptionTopic;  // topic endpoints only; empty = none
  uint32_t windowSize = 0;
  bool durable = true;
  std::string flowName;
  uint64_t lastMsgIdRx = 0;
  bool optNoLocal = false;      // writes 0x92 value 2
  bool optFlag31 = false;       // writes 0x1F
  bool optActiveFlow = false;   // writes 0x21 value 1
  std::string selector;
  bool hasEndpointErrorId = false;
  uint64_t endpointErrorId = 0;
  bool hasPartitionGroupId = false;
  uint16_t partitionGroupId = 0;
  int32_t replayKind = 0;  // 0 none, 1 date, 2 beginning, 3 message id
  bool replayUsed = false;
  uint64_t replayValue = 0;
  uint8_t replayMsgId[16] = {0};
  bool transacted = false;
  uint32_t transactedSessionId = 0;
  // Temporary-endpoint properties, each written when set.
  bool hasPermission = false, hasQuota = false, hasMaxMsgSize = false, hasRespectsTtl = false,
       hasMaxRedelivery = false, hasDiscardBehaviour = false;
  uint32_t permission = 0, quotaMb = 0, maxMsgSize = 0;
  uint8_t respectsTtl = 0, maxRedelivery = 0;
  int32_t discardBehaviour = 0;
  int32_t endpointBehaviourSetting = 0;  // 2 adds 0x80 to parameter 34
} _mqClient_dmfFlowBind_t;

void _mqClient_dmf_buildPubHandshake(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                     const _mqClient_dmfPubFlowState_t *flow);
void _mqClient_dmf_buildAdHandshakeResponse(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                            bool hasCorrTag, uint32_t corrTag,
                                            uint32_t pubWindowSize);
// size_p: in the buffer size, out the message length. -1: buffer too small.
int _mqClient_dmf_buildFlowBind(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                const _mqClient_dmfFlowBind_t *flow);
// A provision (add) or deprovision request for a durable queue, answered
// with the same type and the tag. size_p: in the buffer size, out the
// message length. -1: buffer too small.
int _mqClient_dmf_buildEndpointProvision(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s, uint32_t corrTag,
                                         bool add, const char *queueName);
int _mqClient_dmf_buildFlowUnbind(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                  uint32_t flowId, const uint64_t *endpointErrorId);
int _mqClient_dmf_buildFlowUnbindById(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                      uint32_t flowId, int32_t indication);
// Client acknowledgement: the header, any number of ranges, then finish.
void _mqClient_dmf_buildAckHeader(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                  uint32_t flowId, uint32_t windowSize, uint64_t lastMsgIdAcked,
                                  uint32_t *dmfLenPos_p, uint32_t *ctlLenPos_p, bool transacted);
void _mqClient_dmf_addAckRange(bool flowTransacted, char *buf, uint32_t *size_p, uint64_t first,
                               uint64_t last, int64_t transactionValue);
void _mqClient_dmf_finishAckMsg(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                uint32_t dmfLenPos, uint32_t ctlLenPos);

// ---- transactions ----
typedef struct _mqClient_dmfTxFlowAck {
  uint32_t flowId;
  uint64_t minAck, maxAck;
  uint32_t msgCount;
  uint64_t lastMsgIdRx;
  uint32_t window;
  bool rollbackOnly;
  bool inXferState;
} _mqClient_dmfTxFlowAck_t;

typedef struct _mqClient_dmfTxSession {
  std::string name;
  uint32_t transactedSessionId = 0;
  uint32_t transactionId = 0;
  int32_t state = 0;
  uint32_t openCorrTag = 0;
  uint32_t commitCorrTag = 0;
  uint32_t flowOpenCounter = 0;
  bool hasPublisher = false;
  uint32_t pubFlowId = 0;
  uint32_t pubNumMsgSent = 0;
  uint64_t pubLastMsgIdSent = 0;
  bool pubRollbackOnly = false;
  _mqClient_dmfPubFlowState_t pubFlow;
  uint64_t pubLastAcked = 0;
  std::vector<_mqClient_dmfTxFlowAck_t> flows;  // both lists, in order
} _mqClient_dmfTxSession_t;

void _mqClient_dmf_buildTransactedSessionOpen(char *buf, uint32_t *size_p,
                                              _mqClient_dmfSession_t *s,
                                              _mqClient_dmfTxSession_t *tx);
void _mqClient_dmf_buildTransactedSessionResume(char *buf, uint32_t *size_p,
                                                _mqClient_dmfSession_t *s,
                                                _mqClient_dmfTxSession_t *tx);
void _mqClient_dmf_buildTxFlowOpen(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                   _mqClient_dmfTxSession_t *tx);
void _mqClient_dmf_buildCommitOrRollback(char *buf, uint32_t *size_p, _mqClient_dmfSession_t *s,
                                         _mqClient_dmfTxSession_t *tx, bool commit);
void _mqClient_dmf_buildTransactedSessionClose(char *buf, uint32_t *size_p,
                                               _mqClient_dmfSession_t *s, uint32_t corrTag,
                                               const char *name, uint32_t transactedSessionId);
