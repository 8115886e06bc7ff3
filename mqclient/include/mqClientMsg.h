// Messages and structured-data containers of the messaging client.
//
// A message is known only by its opaque handle. Texts and pointers that the
// read calls return point into the message and stay valid until the message
// is changed or freed; copy what you keep. Every container handle obtained
// from a get or create call is given back with
// mqClient_container_closeMapStream.
#pragma once

#include "mqClient.h"

#ifdef __cplusplus
extern "C" {
#endif

// The fixed 32-bit type gives the enum the same size in every translation unit, which the struct
// sizes below depend on. Among the non-negative values, bit 0 tells a queue from a topic and bit 1
// marks a temporary one, so 3 is a temporary queue (2 + 1). The null value -1 has every bit set
// and would pass both bit tests, so compare against it first.
enum mqClient_destinationType : int32_t {
  MQCLIENT_NULL_DESTINATION = -1,
  MQCLIENT_TOPIC_DESTINATION = 0,
  MQCLIENT_QUEUE_DESTINATION = 1,
  MQCLIENT_TOPIC_TEMP_DESTINATION = 2,
  MQCLIENT_QUEUE_TEMP_DESTINATION = 3,
};
typedef enum mqClient_destinationType mqClient_destinationType_t;

// Callers pass sizeof(mqClient_destination_t), which is 16.
typedef struct mqClient_destination {
  // With 8-byte pointers, four bytes of padding follow this member and dest starts at offset 8,
  // which gives the 16 bytes callers pass as the size.
  mqClient_destinationType_t destType;
  // Only the pointer is held here, so copying the struct doesn't copy the text, and both copies
  // depend on the same memory staying alive.
  const char *dest;
} mqClient_destination_t;

// Delivery modes (message flags 0x30).
#define MQCLIENT_DELIVERY_MODE_DIRECT 0x00
// The modes are values of one two-bit field, not independent flags. Mask first and then compare:
// flags 0x12 & 0x30 gives 0x10, persistent. Direct is 0, so it can't be found with a bit test,
// only by the masked value being equal to 0.
#define MQCLIENT_DELIVERY_MODE_PERSISTENT 0x10
#define MQCLIENT_DELIVERY_MODE_NONPERSISTENT 0x20

// The value tells a reader which member of the field's union holds the data. The types run without
// gaps from 0 to 18, the range for which mqClient_fieldTypeToString has names, so a new type would
// have to extend that range too.
enum mqClient_fieldType : int32_t {
  MQCLIENT_BOOL = 0,
  MQCLIENT_UINT8 = 1,
  MQCLIENT_INT8 = 2,
  MQCLIENT_UINT16 = 3,
  MQCLIENT_INT16 = 4,
  MQCLIENT_UINT32 = 5,
  MQCLIENT_INT32 = 6,
  MQCLIENT_UINT64 = 7,
  MQCLIENT_INT64 = 8,
  MQCLIENT_WCHAR = 9,
  MQCLIENT_STRING = 10,
  MQCLIENT_BYTEARRAY = 11,
  MQCLIENT_FLOAT = 12,
  MQCLIENT_DOUBLE = 13,
  MQCLIENT_MAP = 14,
  MQCLIENT_STREAM = 15,
  // A field that is present but carries no value, so the union has no member for it. This differs
  // from a name that a map doesn't contain.
  MQCLIENT_NULL = 16,
  MQCLIENT_DESTINATION = 17,
  MQCLIENT_DMF = 18,
  MQCLIENT_UNKNOWN = -1,
};
typedef enum mqClient_fieldType mqClient_fieldType_t;

// One field read from a container; callers pass sizeof(mqClient_field_t),
// which is 24. Pointers point into the container's bytes; a map or stream
// value is an open sub-container handle the caller closes.
typedef struct mqClient_field {
  // Check this before touching the union: reading a member that doesn't match gives meaningless
  // bits, or a wild pointer for the pointer members.
  mqClient_fieldType_t type;
  uint32_t length;  // the field's total length minus its header
  // The destination is the largest member at 16 bytes with 8-byte pointers. Type and length take 8
  // bytes before it, so the whole field is 24. A larger member would change the size that callers
  // compile in and pass.
  union {
    uint8_t boolean;
    uint8_t uint8;
    int8_t int8;
    uint16_t uint16;
    int16_t int16;
    // Fixed at 16 bits, while the platform's own wchar_t may be wider (32 bits on Linux), so
    // convert instead of copying through a wchar_t pointer.
    uint16_t wchar;
    uint32_t uint32;
    int32_t int32;
    uint64_t uint64;
    int64_t int64;
    float float32;
    double float64;
    const char *string;
    const uint8_t *bytearray;
    const char *dmf;
    // Close this handle before reusing the same field variable for another read, as the next value
    // overwrites the union and the handle would be lost.
    mqClient_opaqueContainer map;
    mqClient_opaqueContainer stream;
    mqClient_destination_t dest;
    const void *unknownField;
  } value;
} mqClient_field_t;

// The name of a field type as conversion failures print it ("Unknown" for
// anything outside 0..18).
const char *mqClient_fieldTypeToString(mqClient_fieldType_t type);

// ---- messages (any thread; one thread at a time per message) ----
mqClient_returnCode_t mqClient_msg_alloc(mqClient_opaqueMsg *msg_p);
// A received message is the application's to free only if its rxMsg callback returned 1. After a
// return of 0, or in the older callback, it must not be freed here. A reply obtained from
// mqClient_session_sendRequest is freed by the caller.
mqClient_returnCode_t mqClient_msg_free(mqClient_opaqueMsg *msg_p);
// The new handle needs its own mqClient_msg_free, apart from the one for the message it was made
// from.
mqClient_returnCode_t mqClient_msg_dup(mqClient_opaqueMsg msg_p, mqClient_opaqueMsg *newMsg_p);
mqClient_returnCode_t mqClient_msg_setBufinfo(mqClient_opaqueMsg msg_p, uint32_t bufInfoIndex,
                                              const void *buf_p, uint32_t size, uint32_t offset);
mqClient_returnCode_t mqClient_msg_getBufinfoPtr(mqClient_opaqueMsg msg_p, uint32_t bufInfoIndex,
                                                 void **bufPtr_p, uint32_t *size_p);

// dest_p is not const here, unlike in mqClient_msg_setReplyTo, so a const destination has to be
// copied into a local struct first.
mqClient_returnCode_t mqClient_msg_setDestination(mqClient_opaqueMsg msg_p,
                                                  mqClient_destination_t *dest_p, size_t size);
// The struct is the caller's but its dest text lies in the message, so copy the text before giving
// the message another destination.
mqClient_returnCode_t mqClient_msg_getDestination(mqClient_opaqueMsg msg_p,
                                                  mqClient_destination_t *dest_p, size_t size);
mqClient_returnCode_t mqClient_msg_setReplyTo(mqClient_opaqueMsg msg_p,
                                              const mqClient_destination_t *dest_p, size_t size);
mqClient_returnCode_t mqClient_msg_getReplyTo(mqClient_opaqueMsg msg_p,
                                              mqClient_destination_t *dest_p, size_t size);
// The blocking form of mqClient_session_sendRequest waits for a correlated reply, so a responder
// has to carry the request's id over into its answer.
mqClient_returnCode_t mqClient_msg_setCorrelationId(mqClient_opaqueMsg msg_p,
                                                    const char *correlation_p);
mqClient_returnCode_t mqClient_msg_getCorrelationId(mqClient_opaqueMsg msg_p,
                                                    const char **correlation_p);
// The application's pointer that the acknowledgement or rejection event
// of an assured message carries back (its correlation_p); not sent.
mqClient_returnCode_t mqClient_msg_setCorrelationTagPtr(mqClient_opaqueMsg msg_p, void *correlation_p);
// This hands back the application's own pointer, so its lifetime is the application's concern and
// doesn't follow the message's.
mqClient_returnCode_t mqClient_msg_getCorrelationTagPtr(mqClient_opaqueMsg msg_p, void **correlation_pp);
mqClient_returnCode_t mqClient_msg_getDeliveryMode(mqClient_opaqueMsg msg_p, int32_t *mode_p);
// Pass the MQCLIENT_DELIVERY_MODE_ values as they are, already in their flag position: 0x10 for
// persistent, not 1.
mqClient_returnCode_t mqClient_msg_setDeliveryMode(mqClient_opaqueMsg msg_p, int32_t mode);
mqClient_returnCode_t mqClient_msg_setDeliverToOne(mqClient_opaqueMsg msg_p, mqClient_bool_t val);
// The answer comes back directly and not as a return code, so there is no separate out-parameter
// for it.
mqClient_bool_t mqClient_msg_isReplyMsg(mqClient_opaqueMsg msg_p);
// A receive tap sees the mark as MQCLIENT_RXVIEW_FLAG_REPLY, and the view offers a correlation id
// only for replies.
mqClient_returnCode_t mqClient_msg_setAsReplyMsg(mqClient_opaqueMsg msg_p, mqClient_bool_t val);
mqClient_returnCode_t mqClient_msg_setSenderTimestamp(mqClient_opaqueMsg msg_p, int64_t timestamp);
mqClient_returnCode_t mqClient_msg_setSenderId(mqClient_opaqueMsg msg_p, const char *senderId_p);

// The size is 32 bits wide, so check a size_t before passing it: 0x100000005 would silently become
// 5.
mqClient_returnCode_t mqClient_msg_setBinaryAttachment(mqClient_opaqueMsg msg_p, const void *buf_p,
                                                       uint32_t size);
// Use the returned size to find the end, since binary data may contain zero bytes and need not end
// with one.
mqClient_returnCode_t mqClient_msg_getAttachmentPtr(mqClient_opaqueMsg msg_p, void **bufPtr_p,
                                                    uint32_t *size_p);
mqClient_returnCode_t mqClient_msg_getBinaryAttachmentMap(mqClient_opaqueMsg msg_p,
                                                          mqClient_opaqueContainer *map_p);
mqClient_returnCode_t mqClient_msg_getBinaryAttachmentStream(mqClient_opaqueMsg msg_p,
                                                             mqClient_opaqueContainer *stream_p);
mqClient_returnCode_t mqClient_msg_createBinaryAttachmentStream(mqClient_opaqueMsg msg_p,
                                                                mqClient_opaqueContainer *stream_p,
                                                                uint32_t size);
mqClient_returnCode_t mqClient_msg_createBinaryAttachmentMap(mqClient_opaqueMsg msg_p,
                                                             mqClient_opaqueContainer *map_p,
                                                             uint32_t size);
// To read a single string property in a receive tap, mqClient_rxView_getUserPropString avoids
// making this map.
mqClient_returnCode_t mqClient_msg_getUserPropertyMap(mqClient_opaqueMsg msg_p,
                                                      mqClient_opaqueContainer *map_p);
mqClient_returnCode_t mqClient_msg_createUserPropertyMap(mqClient_opaqueMsg msg_p,
                                                         mqClient_opaqueContainer *map_p,
                                                         uint32_t size);

// ---- containers ----
mqClient_returnCode_t mqClient_container_createMap(mqClient_opaqueContainer *map_p, char *mem_p,
                                                   uint32_t size);
mqClient_returnCode_t mqClient_container_createStream(mqClient_opaqueContainer *stream_p,
                                                      char *mem_p, uint32_t size);
// Maps and streams share this one close, which also applies to sub-containers delivered in a
// field's map or stream member.
mqClient_returnCode_t mqClient_container_closeMapStream(mqClient_opaqueContainer *cont_p);

mqClient_returnCode_t mqClient_container_addNull(mqClient_opaqueContainer cont_p, const char *name);
mqClient_returnCode_t mqClient_container_addBoolean(mqClient_opaqueContainer cont_p,
                                                    mqClient_bool_t value, const char *name);
mqClient_returnCode_t mqClient_container_addInt32(mqClient_opaqueContainer cont_p, int32_t value,
                                                  const char *name);
// Large unsigned values belong here: 4294967295 keeps its value, while converting it for
// mqClient_container_addInt32 would give -1.
mqClient_returnCode_t mqClient_container_addUint32(mqClient_opaqueContainer cont_p, uint32_t value,
                                                   const char *name);
// An unsigned value above 9223372036854775807 turns negative when converted to this parameter.
mqClient_returnCode_t mqClient_container_addInt64(mqClient_opaqueContainer cont_p, int64_t value,
                                                  const char *name);
mqClient_returnCode_t mqClient_container_addDouble(mqClient_opaqueContainer cont_p, double value,
                                                   const char *name);
// No length is passed, so the text must be NUL-terminated; data with embedded zero bytes goes
// through mqClient_container_addByteArray.
mqClient_returnCode_t mqClient_container_addString(mqClient_opaqueContainer cont_p,
                                                   const char *value, const char *name);
mqClient_returnCode_t mqClient_container_addByteArray(mqClient_opaqueContainer cont_p,
                                                      const uint8_t *value, uint32_t length,
                                                      const char *name);
mqClient_returnCode_t mqClient_container_addDestination(mqClient_opaqueContainer cont_p,
                                                        const mqClient_destination_t *value,
                                                        size_t destSize, const char *name);

// Meant as the loop condition before each mqClient_container_getNextField, which reads at the
// cursor and moves it on.
mqClient_bool_t mqClient_container_hasNextField(mqClient_opaqueContainer cont_p);
mqClient_returnCode_t mqClient_container_getNextField(mqClient_opaqueContainer cont_p,
                                                      mqClient_field_t *field_p, size_t fieldSize,
                                                      const char **name_p);
// Needed before a second pass, because the cursor stays where the previous reads left it.
mqClient_returnCode_t mqClient_container_rewind(mqClient_opaqueContainer cont_p);
mqClient_returnCode_t mqClient_container_getSize(mqClient_opaqueContainer cont_p, size_t *size_p);
mqClient_returnCode_t mqClient_container_deleteField(mqClient_opaqueContainer cont_p,
                                                     const char *name);

// Typed reads: by name in a map, at the cursor in a stream (name NULL).
mqClient_returnCode_t mqClient_container_getBoolean(mqClient_opaqueContainer cont_p,
                                                    mqClient_bool_t *value_p, const char *name);
// In a stream the calls must follow the order in which the fields were added: after a uint32 and
// then a string, call this first and mqClient_container_getStringPtr second.
mqClient_returnCode_t mqClient_container_getUint32(mqClient_opaqueContainer cont_p,
                                                   uint32_t *value_p, const char *name);
mqClient_returnCode_t mqClient_container_getUint64(mqClient_opaqueContainer cont_p,
                                                   uint64_t *value_p, const char *name);
mqClient_returnCode_t mqClient_container_getStringPtr(mqClient_opaqueContainer cont_p,
                                                      const char **value_p, const char *name);
// The length comes back separately, so take the extent from it and not from a search for a
// terminating zero.
mqClient_returnCode_t mqClient_container_getDmfPtr(mqClient_opaqueContainer cont_p,
                                                   const char **value_p, uint32_t *dmfLength_p,
                                                   const char *name);
mqClient_returnCode_t mqClient_container_getDestination(mqClient_opaqueContainer cont_p,
                                                        mqClient_destination_t *value_p,
                                                        size_t destSize, const char *name);
// The sub-stream is a handle of its own with its own cursor, and has to be closed in addition to
// the container it came from.
mqClient_returnCode_t mqClient_container_getSubStream(mqClient_opaqueContainer cont_p,
                                                      mqClient_opaqueContainer *value_p,
                                                      const char *name);

#ifdef __cplusplus
}
#endif
