// The vocabulary of subscription-management (SMP) requests: the message
// types of payload byte 0 (written with bit 7) and the flag bits of byte 5.
#pragma once

#include <cstdint>

enum class SmpMsgType : uint8_t {
  AddTopic = 0,
  RemoveTopic = 1,
  AddQueueTopic = 2,
  RemoveQueueTopic = 3,
  AddClientTopic = 4,  // on behalf of another client name
  RemoveClientTopic = 5,
};

inline constexpr uint8_t kSmpMsgTypeMark = 0x80;
inline constexpr uint8_t kSmpFlagAlways = 0x04;
inline constexpr uint8_t kSmpFlagCorrelationTag = 0x08;
inline constexpr uint8_t kSmpFlagReceiveAllDto = 0x10;
