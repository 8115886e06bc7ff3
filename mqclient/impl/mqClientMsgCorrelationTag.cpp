// The correlation pointer of an assured message: the application's own
// value, kept in a buffer part of its own with size 0 so that no copy of
// the message copies what it points to and no encoder writes it.
#include "mqClientLog.h"
#include "mqClientMsg.h"
#include "mqClientPubFlow.h"

extern "C" mqClient_returnCode_t mqClient_msg_setCorrelationTagPtr(mqClient_opaqueMsg o, void *correlation_p) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (m == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_setCorrelationTagPtr", o);
    return MQCLIENT_FAIL;
  }
  m->parts[_MQCLIENT_PART_CORRELATION_TAG].buf_p = static_cast<char *>(correlation_p);
  m->parts[_MQCLIENT_PART_CORRELATION_TAG].size = 0;
  return MQCLIENT_OK;
}

extern "C" mqClient_returnCode_t mqClient_msg_getCorrelationTagPtr(mqClient_opaqueMsg o, void **correlation_pp) {
  mqClient_msg_t *m = _mqClient_msg_lookup(o);
  if (m == nullptr || correlation_pp == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                       "Bad msg_p pointer '%p' in mqClient_msg_getCorrelationTagPtr", o);
    return MQCLIENT_FAIL;
  }
  *correlation_pp = m->parts[_MQCLIENT_PART_CORRELATION_TAG].buf_p;
  return MQCLIENT_OK;
}
