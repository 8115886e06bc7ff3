// Endpoint descriptions from ENDPOINT_* property lists, for subscription
// requests that name an endpoint.
#include <strings.h>

#include <climits>
#include <cstring>

#include "mqClientSessionInt.h"

namespace {

// Fills one endpoint struct from a null-terminated array of alternating names and values. The
// provision call zeroes the struct, sets its defaults and walks the pairs, handing those with the
// ENDPOINT_ prefix to applyEndpointProperty, which matches names without regard to case. Values
// are range-checked before they are stored, and the first bad one ends the walk with the error set
// and earlier pairs already applied. Order within the list matters only when a name is repeated:
// the later pair wins.
constexpr size_t kMaxEndpointName = 250;
// Removed only after the whole list is read, because ENDPOINT_ID may follow ENDPOINT_NAME. With id
// 2, "#P2P/QUE/orders" becomes "orders"; the match is case-sensitive.
constexpr char kQueuePrefix[] = "#P2P/QUE/";

// Returns the failure code itself so that a caller can set the error and leave in one statement.
int invalid(const char *name, const char *value) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                     "Endpoint property '%s' has invalid value '%s'", name, value);
  return MQCLIENT_FAIL;
}

// A whole number (base prefixes allowed) within [lo, hi].
bool number(const char *value, long long lo, long long hi, int32_t *out_p) {
  long long v = 0;
  // The range is tested on the wide value, so the narrowing below loses nothing as long as lo and
  // hi fit in 32 bits.
  if (!_mqClient_parseLong(value, &v) || v < lo || v > hi) return false;
  *out_p = (int32_t)v;
  return true;
}

// Each kind includes the bits of the one before it (0, 1, 3, 7, 15). Since 0 is a valid result for
// "n", an unknown text has to be reported as -1.
int32_t permissionOf(const char *value) {
  static const struct {
    const char *text;
    int32_t bits;
  } kinds[] = {{"n", 0}, {"r", 1}, {"c", 3}, {"m", 7}, {"d", 15}};
  for (const auto &k : kinds)
    if (strcasecmp(value, k.text) == 0) return k.bits;
  return -1;
}

// 0 applied or ignored, -1 failed (error set).
int applyEndpointProperty(_mqClient_endpointProps_t *e, const char *name, const char *value) {
  int32_t v = 0;
  if (strcasecmp(name, "ENDPOINT_NAME") == 0) {
    size_t len = strlen(value);
    if (len > kMaxEndpointName) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Endpoint property '%s' with value '%s' of string length %u exceeds maximum length of %u",
                         name, value, (unsigned)len, (unsigned)kMaxEndpointName);
      return MQCLIENT_FAIL;
    }
    // The extra byte is the terminator, so e->name must hold at least 251 bytes.
    memcpy(e->name, value, len + 1);
  } else if (strcasecmp(name, "ENDPOINT_ID") == 0) {
    if (!number(value, 1, 4, &v)) return invalid(name, value);
    e->endpointId = v;
  } else if (strcasecmp(name, "ENDPOINT_DURABLE") == 0) {
    if (!number(value, INT_MIN, INT_MAX, &v)) return invalid(name, value);
    e->durable = v != 0 ? 1 : 0;
  } else if (strcasecmp(name, "ENDPOINT_RESPECTS_MSG_TTL") == 0) {
    if (!number(value, INT_MIN, INT_MAX, &v)) return invalid(name, value);
    e->respectsMsgTtl = v != 0 ? 1 : 0;
    // The struct starts zeroed, so this flag is what tells an explicit 0 from a property that was
    // not given.
    e->respectsMsgTtlSet = 1;
  } else if (strcasecmp(name, "ENDPOINT_PERMISSION") == 0) {
    int32_t bits = permissionOf(value);
    if (bits < 0) return invalid(name, value);
    e->permission = bits;
    e->permissionSet = 1;
  } else if (strcasecmp(name, "ENDPOINT_ACCESSTYPE") == 0) {
    if (!number(value, INT_MIN, INT_MAX, &v)) return invalid(name, value);
    // Only the low byte decides: 1 gives 1, 0 gives 2, and 256 gives 2 as well.
    e->accessType = (v & 0xFF) != 0 ? 1 : 2;
    e->accessTypeSet = 1;
  } else if (strcasecmp(name, "ENDPOINT_QUOTA_MB") == 0) {
    if (!number(value, 0, INT_MAX, &v)) return invalid(name, value);
    e->quotaMb = v;
    e->quotaMbSet = 1;
  } else if (strcasecmp(name, "ENDPOINT_MAXMSG_SIZE") == 0) {
    if (!number(value, 0, INT_MAX, &v)) return invalid(name, value);
    e->maxMsgSize = v;
    e->maxMsgSizeSet = 1;
  } else if (strcasecmp(name, "ENDPOINT_DISCARD_BEHAVIOR") == 0) {
    if (!number(value, 1, 2, &v)) return invalid(name, value);
    e->discardBehavior = v;
    e->discardBehaviorSet = 1;
  } else if (strcasecmp(name, "ENDPOINT_MAXMSG_REDELIVERY") == 0) {
    if (!number(value, 0, 255, &v)) return invalid(name, value);
    e->maxMsgRedelivery = v;
    e->maxMsgRedeliverySet = 1;
  } else {
    // An unknown name is not a failure; the walk goes on with the next pair.
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Ignoring unknown endpoint property '%s'", name);
  }
  return MQCLIENT_OK;
}

}  // namespace

int _mqClient_session_endpointProvision(_mqClient_endpointProps_t *e, mqClient_propertyArray props,
                                        int32_t defaultEndpointId) {
  static const char prefix[] = "ENDPOINT_";
  memset(e, 0, sizeof *e);
  e->endpointId = defaultEndpointId;
  e->durable = 1;
  if (props == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "No properties specified for _mqClient_session_endpointProvision");
    return MQCLIENT_OK;
  }
  // The list ends at a null in a name position. A null in a value position is an error, even for a
  // name without the prefix, because it is tested before the prefix is.
  for (size_t i = 0; props[i] != nullptr; i += 2) {
    const char *name = props[i];
    const char *value = props[i + 1];
    if (value == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_NULL_PTR, MQCLIENT_LOG_WARNING,
                         "Endpoint property: '%s' has null data value pointer", name);
      return MQCLIENT_FAIL;
    }
    if (strncasecmp(name, prefix, sizeof prefix - 1) != 0) continue;
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Setting flow property '%s', value '%s'", name, value);
    if (applyEndpointProperty(e, name, value) != MQCLIENT_OK) return MQCLIENT_FAIL;
  }
  // A queue is named without the inbox prefix that queue topics carry.
  if (e->endpointId == 2 && strncmp(e->name, kQueuePrefix, sizeof kQueuePrefix - 1) == 0)
    memmove(e->name, e->name + sizeof kQueuePrefix - 1, strlen(e->name) - (sizeof kQueuePrefix - 1) + 1);
  return MQCLIENT_OK;
}
