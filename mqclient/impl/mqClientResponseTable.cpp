// Router responses to sub-codes. A response maps through the table of its
// class: the first row whose code equals the response code and whose text
// is absent or occurs anywhere in the response text (case-sensitive) wins;
// no match gives the class's default.
#include <cstring>

#include "mqClientInt.h"

namespace {

// Turns a router's numeric code and text into one of the client's sub-codes. Five constant row
// arrays, one for each response class, are gathered in classTables, and the single lookup function
// picks an entry by class number and scans its rows from the top. Because the scan stops at the
// first hit, row order is part of the behaviour: a row placed above another can hide it. The
// tables are constant and the lookup keeps no state, so it needs no set-up call and no lock.
struct _mqClient_responseRow {
  // Compared for equality, so a text that can arrive with two codes needs a row for each. Class 1
  // lists "Publish ACL Denied" under both 400 and 403, and class 2 lists "Unknown Queue" under
  // both 400 and 503; with only one of the rows, the other code would fall to the class default.
  int32_t code;
  // A fragment to look for, not the whole response, so "Queue Not Found" also catches a longer
  // text that contains it. Letter case counts: in class 2 the text "Subscription Already Exists"
  // passes over the "already exists" row and is caught by the row after it. Since a null text
  // accepts whatever arrives with its code, such a row must come after the specific rows for that
  // code, as the 401 row of class 0 does.
  const char *text;  // nullptr matches any text
  // Several rows may share a sub-code, so the result can't be turned back into the router's text.
  // The two partitioned queue rows of class 0 cast the plain numbers 159 and 160 to this type, so
  // they would not follow a renumbering of the enum as the named values do.
  mqClient_subCode_t subCode;
};

// Class 0: client control responses (login, binds, transactions).
static const _mqClient_responseRow class0Rows[] = {
    {200, "OK", MQCLIENT_SUBCODE_OK},
    {401, "Untrusted Certificate", MQCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE},
    {401, "Certificate Chain Too Long", MQCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE},
    {401, "Certificate Error", MQCLIENT_SUBCODE_UNTRUSTED_CLIENT_CERTIFICATE},
    {401, "Certificate Not Yet Valid", MQCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID},
    {401, "Certificate Expired", MQCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID},
    {401, nullptr, MQCLIENT_SUBCODE_LOGIN_FAILURE},
    {404, nullptr, MQCLIENT_SUBCODE_LOGIN_FAILURE},
    {400, "Unsubscribe not allowed, client(s) bound to DTE", MQCLIENT_SUBCODE_UNSUBSCRIBE_NOT_ALLOWED_CLIENTS_BOUND},
    {403, "Invalid Virtual Router Address", MQCLIENT_SUBCODE_INVALID_VIRTUAL_ADDRESS},
    {400, "Client Name Parse Error", MQCLIENT_SUBCODE_CLIENT_NAME_INVALID},
    {403, "Message VPN Not Allowed", MQCLIENT_SUBCODE_MSG_VPN_NOT_ALLOWED},
    {403, "Client Username Is Shutdown", MQCLIENT_SUBCODE_CLIENT_USERNAME_IS_SHUTDOWN},
    {403, "Dynamic Clients Not Allowed", MQCLIENT_SUBCODE_DYNAMIC_CLIENTS_NOT_ALLOWED},
    {403, "Client Name Already In Use", MQCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
    {403, "Publisher Name Already In Use", MQCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
    {403, "Subscriber Name Already In Use", MQCLIENT_SUBCODE_CLIENT_NAME_ALREADY_IN_USE},
    {400, "Already Exists", MQCLIENT_SUBCODE_ENDPOINT_ALREADY_EXISTS},
    {400, "Endpoint Property Mismatch", MQCLIENT_SUBCODE_ENDPOINT_PROPERTY_MISMATCH},
    {403, "Permission Not Allowed", MQCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED},
    {503, "Subscriber Delete In Progress", MQCLIENT_SUBCODE_CLIENT_DELETE_IN_PROGRESS},
    {503, "Too Many Clients", MQCLIENT_SUBCODE_TOO_MANY_CLIENTS},
    {503, "Too Many Publishers", MQCLIENT_SUBCODE_TOO_MANY_CLIENTS},
    {503, "Too Many Subscribers", MQCLIENT_SUBCODE_TOO_MANY_CLIENTS},
    {503, "Message VPN Unavailable", MQCLIENT_SUBCODE_MSG_VPN_UNAVAILABLE},
    {400, "Cannot bind to another subscriber's topic queue", MQCLIENT_SUBCODE_CANNOT_BIND_TO_QUEUE},
    {400, "Already Bound", MQCLIENT_SUBCODE_CANNOT_BIND_TO_QUEUE},
    {400, "Invalid Topic Name", MQCLIENT_SUBCODE_INVALID_TOPIC_NAME_FOR_TE},
    {400, "Invalid Selector", MQCLIENT_SUBCODE_INVALID_SELECTOR},
    {503, "Max clients exceeded for queue", MQCLIENT_SUBCODE_MAX_CLIENTS_FOR_QUEUE},
    {503, "Max clients exceeded for durable topic endpoint", MQCLIENT_SUBCODE_MAX_CLIENTS_FOR_TE},
    {503, "Max clients exceeded for topic endpoint", MQCLIENT_SUBCODE_MAX_CLIENTS_FOR_TE},
    {503, "Unknown Queue", MQCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
    {503, "Unknown Durable Topic Endpoint", MQCLIENT_SUBCODE_UNKNOWN_TE_NAME},
    {403, "Subscription Does Not Match", MQCLIENT_SUBCODE_SUBSCRIPTION_MATCH_ERROR},
    {403, "Selector Does Not Match", MQCLIENT_SUBCODE_SELECTOR_MATCH_ERROR},
    {503, "Unknown Durable Topic Endpoint", MQCLIENT_SUBCODE_UNKNOWN_TE_NAME},
    {403, "Forbidden", MQCLIENT_SUBCODE_CLIENT_ACL_DENIED},
    {503, "Queue Shutdown", MQCLIENT_SUBCODE_QUEUE_SHUTDOWN},
    {503, "Durable Topic Endpoint Shutdown", MQCLIENT_SUBCODE_TE_SHUTDOWN},
    {503, "No More Non-Durable Queue or Topic Endpoint", MQCLIENT_SUBCODE_NO_MORE_NON_DURABLE_QUEUE_OR_TE},
    {400, "Quota Out Of Range", MQCLIENT_SUBCODE_QUOTA_OUT_OF_RANGE},
    {400, "Unknown Flow Name", MQCLIENT_SUBCODE_UNKNOWN_FLOW_NAME},
    {403, "Replication Is Standby", MQCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
    {503, "Low Priority Msg Congestion", MQCLIENT_SUBCODE_LOW_PRIORITY_MSG_CONGESTION},
    {403, "Basic Authentication Is Shutdown", MQCLIENT_SUBCODE_BASIC_AUTHENTICATION_IS_SHUTDOWN},
    {403, "Client Certificate Authentication Is Shutdown", MQCLIENT_SUBCODE_CLIENT_CERTIFICATE_AUTHENTICATION_IS_SHUTDOWN},
    {403, "Kerberos Authentication Is Shutdown", MQCLIENT_SUBCODE_KERBEROS_AUTHENTICATION_IS_SHUTDOWN},
    {400, "TransactedSessionName In Use", MQCLIENT_SUBCODE_TRANSACTED_SESSION_NAME_IN_USE},
    {400, "Invalid TransactedSessionId", MQCLIENT_SUBCODE_INVALID_TRANSACTED_SESSION_ID},
    {400, "No Transaction Started", MQCLIENT_SUBCODE_NO_TRANSACTION_STARTED},
    {400, "Invalid Transaction Id", MQCLIENT_SUBCODE_INVALID_TRANSACTION_ID},
    {503, "Service Unavailable", MQCLIENT_SUBCODE_SERVICE_UNAVAILABLE},
    {503, "Max Transacted Sessions Exceeded", MQCLIENT_SUBCODE_MAX_TRANSACTED_SESSIONS_EXCEEDED},
    {503, "Message Publish Failure", MQCLIENT_SUBCODE_MESSAGE_PUBLISH_FAILURE},
    {503, "Transaction Failure", MQCLIENT_SUBCODE_TRANSACTION_FAILURE},
    {400, "Queue Not Found", MQCLIENT_SUBCODE_QUEUE_NOT_FOUND},
    {503, "Queue Shutdown", MQCLIENT_SUBCODE_QUEUE_SHUTDOWN},
    {503, "Message Consume Failure", MQCLIENT_SUBCODE_MESSAGE_CONSUME_FAILURE},
    {503, "Spool Over Quota", MQCLIENT_SUBCODE_SPOOL_OVER_QUOTA},
    {400, "Document Is Too Large", MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
    {400, "Message Too Long", MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
    {503, "Replication Is Standby", MQCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
    {403, "GSS Invalid Authentication", MQCLIENT_SUBCODE_LOGIN_FAILURE},
    {400, "Too Many Subscribers", MQCLIENT_SUBCODE_TOO_MANY_CLIENTS},
    {503, "Endpoint Modified", MQCLIENT_SUBCODE_ENDPOINT_MODIFIED},
    {400, "Invalid Connection Owner", MQCLIENT_SUBCODE_INVALID_CONNECTION_OWNER},
    {503, "Max Transactions Exceeded", MQCLIENT_SUBCODE_MAX_TRANSACTIONS_EXCEEDED},
    {403, "SSL Downgrade Not Allowed", MQCLIENT_SUBCODE_LOGIN_FAILURE},
    {400, "Unknown Parameter", MQCLIENT_SUBCODE_LOGIN_FAILURE},
    {403, "Subscription ACL Denied", MQCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED},
    {403, "Shared Subscriptions Not Supported On Topic Endpoints", MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_ENDPOINT_NOT_ALLOWED},
    {503, "Endpoint Shutdown", MQCLIENT_SUBCODE_TE_SHUTDOWN},
    {503, "TE Shutdown", MQCLIENT_SUBCODE_TE_SHUTDOWN},
    {503, "No Subscription Match", MQCLIENT_SUBCODE_NO_SUBSCRIPTION_MATCH},
    {403, "Mismatched Endpoint Error ID", MQCLIENT_SUBCODE_MISMATCHED_ENDPOINT_ERROR_ID},
    {503, "Replay Disabled", MQCLIENT_SUBCODE_REPLAY_DISABLED},
    {403, "Client Initiated Replay Not Allowed on Non-Exclusive Topic Endpoint", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED},
    {403, "Client Initiated Replay Not Allowed on Non-Exclusive Queue", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED},
    {403, "Client Initiated Replay from Inactive Flow Not Allowed", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_INACTIVE_FLOW_NOT_ALLOWED},
    {403, "Client Initiated Replay from Browser Flow Not Allowed", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_BROWSER_FLOW_NOT_ALLOWED},
    {403, "Replay Not Supported on Temporary Topic Endpoint", MQCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED},
    {403, "Replay Not Supported on Temporary Queue", MQCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED},
    {403, "Replay Not Supported on Anonymous Queue", MQCLIENT_SUBCODE_REPLAY_ANONYMOUS_NOT_SUPPORTED},
    {403, "Unknown Start Location Type", MQCLIENT_SUBCODE_UNKNOWN_START_LOCATION_TYPE},
    {403, "Replay Start Message Unavailable", MQCLIENT_SUBCODE_REPLAY_START_MESSAGE_UNAVAILABLE},
    {503, "Replay Cancelled", MQCLIENT_SUBCODE_REPLAY_CANCELLED},
    {503, "Replay Message Unavailable", MQCLIENT_SUBCODE_REPLAY_MESSAGE_UNAVAILABLE},
    {503, "Replay Started", MQCLIENT_SUBCODE_REPLAY_STARTED},
    {503, "Replayed Message Rejected by Topic Endpoint", MQCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED},
    {503, "Replayed Message Rejected by Queue", MQCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED},
    {503, "Replay Log Modified", MQCLIENT_SUBCODE_REPLAY_LOG_MODIFIED},
    {503, "Mismatched Endpoint Error ID", MQCLIENT_SUBCODE_MISMATCHED_ENDPOINT_ERROR_ID},
    {503, "Out of Replay Resources", MQCLIENT_SUBCODE_OUT_OF_REPLAY_RESOURCES},
    {503, "Topic or Selector Modified on Durable Topic Endpoint", MQCLIENT_SUBCODE_TOPIC_OR_SELECTOR_MODIFIED_ON_DURABLE_TOPIC_ENDPOINT},
    {503, "Replay Failed", MQCLIENT_SUBCODE_REPLAY_FAILED},
    {403, "Browsing Not Supported on Partitioned Queue", (mqClient_subCode_t)159},
    {403, "Selectors Not Supported on Partitioned Queue", (mqClient_subCode_t)160},
};
// Class 1: data responses (published messages rejected or acknowledged).
static const _mqClient_responseRow class1Rows[] = {
    {200, "OK", MQCLIENT_SUBCODE_OK},
    {400, "XML Parse Error", MQCLIENT_SUBCODE_XML_PARSE_ERROR},
    {400, "Document Is Too Large", MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
    {400, "Message Too Long", MQCLIENT_SUBCODE_MESSAGE_TOO_LARGE},
    {400, "Topic Parse Error", MQCLIENT_SUBCODE_INVALID_TOPIC_SYNTAX},
    {400, "Queue Not Found", MQCLIENT_SUBCODE_QUEUE_NOT_FOUND},
    {400, "Publish ACL Denied", MQCLIENT_SUBCODE_PUBLISH_ACL_DENIED},
    {403, "Publish ACL Denied", MQCLIENT_SUBCODE_PUBLISH_ACL_DENIED},
    {503, "Max message usage exceeded", MQCLIENT_SUBCODE_MAX_MESSAGE_USAGE_EXCEEDED},
    {503, "Spool Over Quota", MQCLIENT_SUBCODE_SPOOL_OVER_QUOTA},
    {503, "Queue Shutdown", MQCLIENT_SUBCODE_QUEUE_SHUTDOWN},
    {503, "Message Publish Failure", MQCLIENT_SUBCODE_MESSAGE_PUBLISH_FAILURE},
    {503, "Replication Is Standby", MQCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
    {503, "Endpoint Shutdown", MQCLIENT_SUBCODE_TE_SHUTDOWN},
    {503, "TE Shutdown", MQCLIENT_SUBCODE_TE_SHUTDOWN},
    {503, "No Subscription Match", MQCLIENT_SUBCODE_NO_SUBSCRIPTION_MATCH},
};
// Class 2: subscription responses.
static const _mqClient_responseRow class2Rows[] = {
    {400, "already exists", MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
    {400, "Subscription Already Exists", MQCLIENT_SUBCODE_SUBSCRIPTION_ALREADY_PRESENT},
    {400, "not found", MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND},
    {400, "Subscription Not Found", MQCLIENT_SUBCODE_SUBSCRIPTION_NOT_FOUND},
    {400, "not supported", MQCLIENT_SUBCODE_SUBSCRIPTION_INVALID},
    {400, "parse error", MQCLIENT_SUBCODE_SUBSCRIPTION_INVALID},
    {400, "Subscription Parse Error", MQCLIENT_SUBCODE_SUBSCRIPTION_INVALID},
    {400, "Subscription Attributes Conflict With Existing Subscription", MQCLIENT_SUBCODE_SUBSCRIPTION_ATTRIBUTES_CONFLICT},
    {401, nullptr, MQCLIENT_SUBCODE_LOGIN_FAILURE},
    {400, "Max Num Subscriptions Exceeded", MQCLIENT_SUBCODE_SUBSCRIPTION_TOO_MANY},
    {400, "Not Enough Space", MQCLIENT_SUBCODE_OUT_OF_RESOURCES},
    {400, "Unknown Queue", MQCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
    {403, "Permission Not Allowed", MQCLIENT_SUBCODE_PERMISSION_NOT_ALLOWED},
    {403, "Subscription ACL Denied", MQCLIENT_SUBCODE_SUBSCRIPTION_ACL_DENIED},
    {403, "Subscription Manager Denied", MQCLIENT_SUBCODE_SUBSCRIPTION_MANAGER_DENIED},
    {403, "Shared Subscription Permission Denied", MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_NOT_ALLOWED},
    {403, "Shared Subscriptions Not Supported On Queues", MQCLIENT_SUBCODE_SHARED_SUBSCRIPTIONS_ENDPOINT_NOT_ALLOWED},
    {404, "Unknown Client Name", MQCLIENT_SUBCODE_UNKNOWN_CLIENT_NAME},
    {503, "Unknown Queue", MQCLIENT_SUBCODE_UNKNOWN_QUEUE_NAME},
    {503, "Replication Is Standby", MQCLIENT_SUBCODE_REPLICATION_IS_STANDBY},
};
// Class 3: HTTP transport-session responses.
static const _mqClient_responseRow class3Rows[] = {
    {400, "Transport session not found", MQCLIENT_SUBCODE_COMMUNICATION_ERROR},
    {400, "Max Num Transport Sessions Exceeded", MQCLIENT_SUBCODE_TOO_MANY_CLIENTS},
};
// Class 4: flow responses (unbind and replay).
static const _mqClient_responseRow class4Rows[] = {
    {503, "Service Unavailable", MQCLIENT_SUBCODE_UNEXPECTED_UNBIND},
    {503, "Replay Start Time Not Available", MQCLIENT_SUBCODE_REPLAY_START_TIME_NOT_AVAILABLE},
    {403, "Client Initiated Replay Not Allowed on Non-Exclusive Topic Endpoint", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED},
    {403, "Client Initiated Replay Not Allowed on Non-Exclusive Queue", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_NON_EXCLUSIVE_NOT_ALLOWED},
    {403, "Client Initiated Replay from Inactive Flow Not Allowed", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_INACTIVE_FLOW_NOT_ALLOWED},
    {403, "Client Initiated Replay from Browser Flow Not Allowed", MQCLIENT_SUBCODE_CLIENT_INITIATED_REPLAY_BROWSER_FLOW_NOT_ALLOWED},
    {403, "Replay Not Supported on Temporary Topic Endpoint", MQCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED},
    {403, "Replay Not Supported on Temporary Queue", MQCLIENT_SUBCODE_REPLAY_TEMPORARY_NOT_SUPPORTED},
    {403, "Replay Not Supported on Anonymous Queue", MQCLIENT_SUBCODE_REPLAY_ANONYMOUS_NOT_SUPPORTED},
    {403, "Unknown Start Location Type", MQCLIENT_SUBCODE_UNKNOWN_START_LOCATION_TYPE},
    {503, "Replay Start Message Unavailable", MQCLIENT_SUBCODE_REPLAY_START_MESSAGE_UNAVAILABLE},
    {503, "Replay Cancelled", MQCLIENT_SUBCODE_REPLAY_CANCELLED},
    {503, "Replay Message Unavailable", MQCLIENT_SUBCODE_REPLAY_MESSAGE_UNAVAILABLE},
    {503, "Replay Started", MQCLIENT_SUBCODE_REPLAY_STARTED},
    {503, "Replayed Message Rejected by Topic Endpoint", MQCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED},
    {503, "Replayed Message Rejected by Queue", MQCLIENT_SUBCODE_REPLAY_MESSAGE_REJECTED},
    {503, "Replay Log Modified", MQCLIENT_SUBCODE_REPLAY_LOG_MODIFIED},
    {503, "Mismatched Endpoint Error ID", MQCLIENT_SUBCODE_MISMATCHED_ENDPOINT_ERROR_ID},
    {503, "Out of Replay Resources", MQCLIENT_SUBCODE_OUT_OF_REPLAY_RESOURCES},
    {503, "Topic or Selector Modified on Durable Topic Endpoint", MQCLIENT_SUBCODE_TOPIC_OR_SELECTOR_MODIFIED_ON_DURABLE_TOPIC_ENDPOINT},
    {503, "Replay Failed", MQCLIENT_SUBCODE_REPLAY_FAILED},
};

// Ties one class's rows to their number and to the fallback used when none of them fits. It only
// points at the row array, which must therefore outlive it; the static arrays above do.
struct _mqClient_responseClassTable {
  const _mqClient_responseRow *rows;
  // Bounds the scan, as the arrays carry no end marker. It is derived from the array itself, so
  // adding or removing a row needs no edit here.
  size_t count;
  // Tells the caller which kind of request got an unrecognised answer. Classes 0, 3 and 4 share
  // MQCLIENT_SUBCODE_CONTROL_OTHER, so that value alone does not say which of the three was looked
  // up; classes 1 and 2 have defaults of their own.
  mqClient_subCode_t defaultSubCode;
};

// Expands to two initialisers, the array and its element count, which fill rows and count in that
// order. For class3Rows the size of two rows divided by the size of one gives 2. The argument must
// be a real array: with a pointer, sizeof would measure the pointer and the count would be wrong.
#define MQCLIENT_ROWS(a) a, sizeof(a) / sizeof((a)[0])
// The position in this array is the class number, so entries must not be reordered, and a new
// class goes at the end. The lookup checks its range against the literal 4, the last index here,
// so that check has to change together with the number of entries; otherwise a new entry could not
// be reached, or a removed one would be read past the end.
const _mqClient_responseClassTable classTables[] = {
    {MQCLIENT_ROWS(class0Rows), MQCLIENT_SUBCODE_CONTROL_OTHER},
    {MQCLIENT_ROWS(class1Rows), MQCLIENT_SUBCODE_DATA_OTHER},
    {MQCLIENT_ROWS(class2Rows), MQCLIENT_SUBCODE_SUBSCRIPTION_OTHER},
    {MQCLIENT_ROWS(class3Rows), MQCLIENT_SUBCODE_CONTROL_OTHER},
    {MQCLIENT_ROWS(class4Rows), MQCLIENT_SUBCODE_CONTROL_OTHER},
};
#undef MQCLIENT_ROWS

}  // namespace

// The class matters as much as the code and text. Code 503 with "Service Unavailable" gives
// MQCLIENT_SUBCODE_UNEXPECTED_UNBIND in class 4, from its first row, but
// MQCLIENT_SUBCODE_SERVICE_UNAVAILABLE in class 0. The function only returns the value; it neither
// logs nor records an error, and it does not keep responseText after the call.
mqClient_subCode_t _mqClient_error_mapRouterResponse(int32_t responseClass, int32_t responseCode,
                                                     const char *responseText) {
  // Has to come before the indexing below, and tests both ends because the class is signed: -1 and
  // 5 both stop here. The result differs from each class default, so a bad class number can be
  // told from a response that no row knows.
  if (responseClass < 0 || responseClass > 4) return MQCLIENT_SUBCODE_INTERNAL_ERROR;
  const _mqClient_responseClassTable &t = classTables[responseClass];
  // Walks the rows in the order they are written, which is what gives earlier rows priority. A
  // text that contains the fragments of two rows with the same code gets the sub-code of the upper
  // one.
  for (size_t i = 0; i < t.count; ++i) {
    const _mqClient_responseRow &r = t.rows[i];
    // Rows for other codes are passed over before their text is looked at, so a null-text row
    // accepts any text but not any code.
    if (r.code != responseCode) continue;
    // The row's null test comes first, so a catch-all row matches even when the response has no
    // text; the second null test keeps strstr from being given a null pointer. In class 0, 401
    // with "Certificate Expired" fails the four 401 rows above and returns
    // MQCLIENT_SUBCODE_CLIENT_CERTIFICATE_DATE_INVALID, while 401 with "Bad Password" or with no
    // text runs on to the catch-all and returns MQCLIENT_SUBCODE_LOGIN_FAILURE.
    if (r.text == nullptr || (responseText != nullptr && strstr(responseText, r.text) != nullptr))
      return r.subCode;
  }
  // Reached when the code has no row, and also when it has rows but none of their texts fits. For
  // example, 503 without text in class 1 ends as MQCLIENT_SUBCODE_DATA_OTHER. Class 2 has no row
  // for 200, so even 200 with "OK" gives MQCLIENT_SUBCODE_SUBSCRIPTION_OTHER there, whereas
  // classes 0 and 1 map it to MQCLIENT_SUBCODE_OK.
  return t.defaultSubCode;
}
