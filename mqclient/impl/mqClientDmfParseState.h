// The states of the DMF stream parser. A zeroed parser record is in state
// Header; any value not listed is an internal error.
#pragma once

#include <cstdint>

enum class DmfParseState : uint32_t {
  Header = 0,      // at the start of a message
  Waiting = 2,     // the header is read, the rest of the message is not
  Complete = 3,    // a whole message is in the buffer
  Discarding = 4,  // skipping the rest of a message too large to buffer
};
