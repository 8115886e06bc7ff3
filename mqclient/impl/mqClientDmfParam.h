// The vocabulary of the DMF header: the flag bits of byte 0, the full,
// lightweight and extended sub-parameter types, the contents-summary element
// kinds, and the bits of a parameter's type byte.
//
// Type byte M of a header parameter:
//   M & 0x3F == 0   end of the parameters (the rest is padding)
//   M & 0x20        lightweight: type (M >> 2) & 7, value length M & 3
//   otherwise       full: type M & 0x1F, then a length byte L counting the
//                   whole parameter (0: a 4-byte length follows; 1: invalid)
//   M >> 6          what a receiver does with a type it does not know:
//                   01 and 10 drop the message, 00 and 11 ignore the
//                   parameter. Bit 7 is the mark this system writes on some
//                   types (the parameter table says which).
//
// Extended sub-parameter (inside a full parameter of type Extended): byte 0
// = bit 7 "drop the message when the type is unknown", bits 4-6 the size
// code, bits 0-3 the type's bits 8-11; byte 1 = the type's bits 0-7.
#pragma once

#include <cstdint>

// Flag bits of header byte 0 (bits 0-2 are the version).
enum DmfHeaderFlag : uint8_t {
  kDmfHdrBit3 = 0x08,
  kDmfHdrAssured = 0x10,
  kDmfHdrDeliverToOne = 0x20,
  kDmfHdrBit6 = 0x40,
  kDmfHdrDiscardIndication = 0x80,
};

enum class DmfParam : uint8_t {
  PublisherId = 1,
  PublisherMsgId = 2,
  Priority = 3,
  UserData = 4,
  UserName = 6,
  Password = 7,
  Response = 8,
  AttachmentLength = 12,
  DeliverMode = 16,
  AdMsgId = 17,
  AdPrevMsgId = 18,
  Redelivered = 19,
  AdTtlOld = 20,
  ContentsSummary = 22,
  AdFlowId = 23,
  Topic = 24,
  FlowRedelivered = 25,
  AdTtl = 28,
  TopicSeqNum = 30,
  Extended = 31,
};

enum class DmfLightParam : uint8_t {
  CorrelationTag = 0,
  TopicOffset = 1,
  QueueOffset = 2,
  AckImmediately = 3,
};

enum class DmfExtParam : uint16_t {
  GssToken = 40,
  AdAckMsgId = 41,
  AdSpoolerUniqueId = 44,
  AdReplMateAckMsgId = 45,
  RedeliveryCount = 46,
  OAuth2IssuerId = 47,
  OidcIdToken = 48,
  OAuth2AccessToken = 49,
};

// Size codes of an extended sub-parameter: 0-2 that many bytes, 3 four, 4
// eight, 5 a 1-byte length (value + 3) follows, 6 a 2-byte length (value +
// 4) follows; 7 has no meaning.
enum class DmfExtSize : uint8_t {
  Four = 3,
  Eight = 4,
  Length8 = 5,
  Length16 = 6,
  Invalid = 7,
};

// The part a contents-summary element names (element byte >> 4).
enum class DmfContentKind : uint8_t {
  Xml = 1,
  Attachment = 2,
  BinaryMeta = 4,
};

inline constexpr uint8_t kDmfParamEndMask = 0x3F;
inline constexpr uint8_t kDmfParamLightweight = 0x20;
inline constexpr uint8_t kDmfParamTypeMask = 0x1F;
inline constexpr uint8_t kDmfExtDropWhenUnknown = 0x80;

// 01 and 10 in bits 6-7 of a type byte: an unknown type drops the message.
constexpr bool dmfDropsWhenUnknown(uint8_t typeByte) {
  return (typeByte >> 6) == 1 || (typeByte >> 6) == 2;
}

constexpr uint8_t dmfLightByte(DmfLightParam t, uint8_t valueLen) {
  return (uint8_t)(kDmfParamLightweight | ((uint8_t)t << 2) | (valueLen & 3));
}

// The two type bytes of an extended sub-parameter.
constexpr uint8_t dmfExtByte0(DmfExtParam t, DmfExtSize size, bool dropWhenUnknown) {
  return (uint8_t)((dropWhenUnknown ? kDmfExtDropWhenUnknown : 0) | ((uint8_t)size << 4) |
                   (((uint16_t)t >> 8) & 0x0F));
}
constexpr uint8_t dmfExtByte1(DmfExtParam t) { return (uint8_t)((uint16_t)t & 0xFF); }

// The type byte this system writes for a full parameter: the type with the
// mark where the parameter table carries one.
uint8_t _mqClient_dmf_paramByte(DmfParam t);
