// Texts of return codes, sub-codes, states, transport protocols and session
// events. Known values are constant strings; an unknown value is formatted
// into a per-thread ring of buffers, so the text stays readable after the
// call and concurrent callers never share a buffer.
#include <cstdio>
#include <cstring>

#include "mqClientInt.h"

namespace {

// maxChars bounds the text (15, or 23 for transport protocols).
const char *formatUnknown(const char *word, int32_t value, size_t maxChars) {
  // A text survives three more unknown values on the same thread; the fourth reuses its buffer.
  // Each buffer holds 23 characters and the terminator, so maxChars must not exceed 23.
  static thread_local char ring[4][24];
  static thread_local unsigned next;
  char *buf = ring[next++ & 3];
  char full[48];
  int n = snprintf(full, sizeof full, "%s (%d)", word, value);
  // Longer texts are cut: with a limit of 15, "Unknown (12345)" just fits, while 123456 loses its
  // closing parenthesis.
  size_t len = n < 0 ? 0 : ((size_t)n > maxChars ? maxChars : (size_t)n);
  memcpy(buf, full, len);
  buf[len] = '\0';
  return buf;
}

// Starts at code -1, so entry 0 is "Fail" and entry 1 is "Ok" for code 0.
const char *const returnCodeTexts[] = {"Fail",         "Ok",        "Would block", "In progress",
                                       "Not ready",    "End of stream", "Not found",
                                       "No Event",     "Incomplete", "Rollback"};

// Generated from the sub-code list, so names follow its order; the lookup uses the sub-code itself
// as the index.
const char *const subCodeNames[] = {
#define MQCLIENT_SUBCODE_NAME_ROW(name) "MQCLIENT_SUBCODE_" #name,
    MQCLIENT_SUBCODES(MQCLIENT_SUBCODE_NAME_ROW)
#undef MQCLIENT_SUBCODE_NAME_ROW
};
// Catches a changed number of sub-codes at compile time, but not a changed order.
static_assert(sizeof subCodeNames / sizeof subCodeNames[0] == 159, "sub-code count");

const char *const sessionStateTexts[] = {"IDLE",         "CONNECTING",   "ESTABLISHED",
                                         "FAILED",       "DISCONNECTING", "RECONNECTING",
                                         "ESTABLISHED_COMM_FAILURE", "FAILED_NO_RETRY"};

const char *const channelStateTexts[] = {
    "IDLE",         "CONNECTING", "ESTABLISH_HTTP", "LOGIN",     "ADD_SUBSCRIPTIONS",
    "ESTABLISHED",  "FAILED",     "DISCONNECTING",  "AD_HANDSHAKE", "LISTENING",
    "WAIT_FOR_LOGIN", "SWITCHING_TRANSPORTS"};

// Protocol numbers start at 1, so "TCP" is entry 0.
const char *const transportTexts[] = {"TCP", "SHM", "TCP_LISTEN", "HTTP"};

const char *const sessionEventTexts[] = {
    "Session up",
    "Session down",
    "Session connection attempt failed",
    "Message rejected on session",
    "Subscription problem on session",
    "Receive message too big on session",
    "Message acknowledged",
    "Assured delivery up",
    "Assured delivery down",
    "DTE unsubscribe error",
    "DTE unsubscribe ok",
    "Ready to send",
    "Session reconnecting",
    "Session reconnected",
    "Endpoint provision error",
    "Endpoint provision ok",
    "Subscribe or Unsubscribe ok",
    "Virtual Router Name changed after reconnect",
    "Session Property modification ok",
    "Session Property modification failed",
    "Session Renumbered and Republished messages on reconnect"};

// The array reference lets N follow each table's length. Index and value are separate so that an
// unknown code is shown as passed in, not shifted.
template <size_t N>
const char *lookup(const char *const (&table)[N], int32_t index, int32_t value,
                   const char *unknownWord, size_t maxChars = 15) {
  // The sign test comes first, since a negative index would become huge when cast to size_t.
  if (index >= 0 && (size_t)index < N) return table[index];
  return formatUnknown(unknownWord, value, maxChars);
}

}  // namespace

const char *_mqClient_returnCodeText(int32_t code) {
  // Code 8 gives index 9, "Rollback"; code 9 is past the end and gives "Unknown (9)".
  return lookup(returnCodeTexts, code + 1, code, "Unknown");
}
const char *_mqClient_subCodeName(int32_t subCode) {
  return lookup(subCodeNames, subCode, subCode, "Unknown");
}
const char *_mqClient_sessionStateText(int32_t state) {
  return lookup(sessionStateTexts, state, state, "UNKNOWN");
}
const char *_mqClient_channelStateText(int32_t state) {
  return lookup(channelStateTexts, state, state, "UNKNOWN");
}
const char *_mqClient_transportProtocolText(int32_t protocol) {
  // Even "UNKNOWN_PROTO (0)" has 17 characters, hence the wider limit of 23.
  return lookup(transportTexts, protocol - 1, protocol, "UNKNOWN_PROTO", 23);
}
const char *_mqClient_sessionEventText(int32_t event) {
  // Events count from 0, so 20 is the last one with a fixed text.
  return lookup(sessionEventTexts, event, event, "Unknown");
}
