// Text utilities shared by the receive path and the property parsers.
#pragma once

#include "mqClientInt.h"

#define MQCLIENT_UTILS_PARSE_NO_FLAGS 0x01u    // topics carry no ";flags" part
#define MQCLIENT_UTILS_PARSE_NO_ESCAPES 0x02u  // topics are taken as written

extern "C" {
typedef int (*mqClient_utils_subscriptionCallback)(const char *topic, uint32_t flags, void *user_p);

// In and out may be the same buffer. 0, or -1 with an empty output.
int mqClient_utils_unescape(const char *input, char *output, size_t outSize);
// Calls back once per topic; 0, the first non-zero callback result, or -1.
// info is appended to every error text.
int mqClient_utils_parseSubscriptionList(const char *input, mqClient_utils_subscriptionCallback callback,
                                         void *user_p, uint32_t parseFlags, const char *info);
}

// The value to show in a log line: secrets read "<hidden>".
const char *_mqClient_propValueForLog(const char *name, const char *value);
