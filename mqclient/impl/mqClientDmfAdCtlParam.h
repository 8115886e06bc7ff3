// The vocabulary of assured-delivery and transaction control payloads
// (DMF protocols 9 and 19): control message types, control parameter types
// and the transaction-control message types.
//
// A control parameter is a type byte (bits 0-5 the type; bits 6-7 follow
// the unknown-parameter rule of the DMF header parameters, bit 7 is the
// mark this system writes on some types), a length byte counting the whole
// parameter (0: a 4-byte length follows; 1: invalid), and the value.
#pragma once

#include <cstdint>

enum class AdMsgType : uint8_t {
  PubFlowOpen = 0,  // the publisher handshake, and the open of a transacted publisher
  ClientAck = 3,
  FlowBind = 4,
  FlowUnbind = 5,
  EndpointProvision = 8,
  EndpointDeprovision = 9,
  TransactionCtrl = 11,
  FlowChangeAnswer = 12,
};

enum class AdParam : uint8_t {
  LastMsgIdSent = 1,
  LastMsgIdAcked = 2,
  WindowSize = 3,
  AckRange = 5,
  FlowId = 6,
  QueueName = 7,
  TopicEndpointName = 8,
  TopicEndpointSubscription = 9,
  FlowName = 10,
  EndpointDurability = 11,
  AccessType = 12,
  Selector = 13,
  LastMsgIdRcvd = 16,
  Permission = 17,
  FlowOptionNoLocal = 18,
  QuotaMb = 19,
  MaxMsgSize = 20,
  SecondFlowId = 21,
  RespectsTtl = 22,
  TxCtrlMsgType = 23,
  TransactedSessionId = 24,
  TransactedSessionName = 25,
  TransactionId = 26,
  TransactedSessionState = 27,
  PublisherNotification = 28,
  TxFlowDescAck = 29,
  FlowAckDescriptors = 30,
  FlowOptionEmpty = 31,
  ActiveFlowIndication = 32,
  FlowOptionActiveFlow = 33,
  EndpointBehaviour = 34,
  PublisherId = 35,
  TxAckRange = 36,
  TxAck = 38,
  MaxRedelivery = 42,
  MaxDeliveredUnacked = 49,
  ReplayStartLocation = 51,
  EndpointErrorId = 52,
  RetransmitRequest = 53,
  SpoolerUniqueId = 54,
  GetTxSessionStateAndId = 55,
  PartitionGroupId = 56,
};

// The value of the transaction-control message type parameter.
enum class TxCtlMsgType : uint8_t {
  Open = 0,
  Close = 1,
  Commit = 2,
  Rollback = 3,
  Resume = 6,
};

inline constexpr uint8_t kAdParamTypeMask = 0x3F;

// The type byte this system writes: the type with the mark where the
// parameter table carries one.
uint8_t _mqClient_dmf_adParamByte(AdParam t);
