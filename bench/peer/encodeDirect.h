// The send path's encoding of one direct data message with the messaging
// client's DMF codec: its header written into `hdr`, the message as I/O
// vectors over the header and the message's own parts (the payload goes out
// by reference). Shared by the benchmark peer and the raw-TCP client.
#pragma once

#include <cstdint>

#include "impl/mqClientDmf.h"
#include "impl/mqClientInt.h"
#include "impl/mqClientMsg.h"

namespace vn_bench {

struct EncodedMessage {
  char hdr[_MQCLIENT_DMF_MAX_ENCODED_HEADER];
  _mqClient_ioVector_t vec[8];
  uint32_t count = 0;  // vectors used
  uint64_t total = 0;  // bytes over all of them
};

// False when the codec refuses the message (its error is the thread's last).
inline bool encodeDirect(_mqClient_dmfSession_t &s, mqClient_opaqueMsg h, EncodedMessage &out) {
  mqClient_msg_t *m = _mqClient_msg_lookup(h);
  _mqClient_msgSendProps_t props = {};
  char *cursor = out.hdr;
  out.count = 0;
  out.total = 0;
  return _mqClient_msg_prepareForSend(m, &props, 0, nullptr) == MQCLIENT_OK &&
         _mqClient_dmf_encodeDirectMsgHeader(&s, m->parts, _MQCLIENT_MSG_NUM_PARTS, m->msgFlags, m,
                                             out.vec, &out.count, &cursor, &out.total) == 0;
}

}  // namespace vn_bench
