// The events the session raises on its publisher flow
// (_mqClient_pubFlow_handleEvent), on the context thread.
#pragma once

#include <cstdint>

enum _mqClient_pubEvent : int32_t {
  pubEvent_TransportReady = 0,      // buffered data flushed after the socket had no room
  pubEvent_LoginComplete = 2,       // the login response was accepted
  pubEvent_HandshakeComplete = 3,   // the session came up
  pubEvent_SessionDown = 4,         // down or failed, or cleaned up without reconnecting
  pubEvent_Reconnecting = 5,        // cleaned up and reconnecting
  pubEvent_UnblockSenders = 6,      // the session releases its blocked threads
};
