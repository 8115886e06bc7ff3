/*
 * Turns error values into text and raw integers into return codes. Name and message tables are
 * expanded from shared macro lists and indexed by an error's variant index, so the name and the
 * text of one error stay in step without a switch. Sub-codes are looked up by number in a fixed
 * table. validate_utf8 stands apart: it scans bytes once and returns the first fault as a
 * Utf8Error, which words itself.
 */
#include "velvona/bindErrors.h"

#include <array>
#include <cstdio>

#include "errorText.h"

namespace velvona::bind {

namespace et = velvona::error_text;

// The list macro expands to one case per code and there is no default, so an enum value outside
// the list, possible after a cast, leaves the switch and reads as Fail.
std::string_view to_string(MqReturnCode code) {
  switch (code) {
#define VN_RC_(name, value) \
  case MqReturnCode::name:  \
    return #name;
    VN_MQ_RETURN_CODES(VN_RC_)
#undef VN_RC_
  }
  return "Fail";
}

// Accepts -1 to 8 inclusive; 9 or -2 gives nullopt. The bounds are written out by hand, so they
// have to move together with VN_MQ_RETURN_CODES when a code is added at either end.
std::optional<MqReturnCode> return_code_if_known(int code) {
  if (code < -1 || code > 8) return std::nullopt;
  return static_cast<MqReturnCode>(code);
}

MqReturnCode return_code_from_int(int code) {
  return return_code_if_known(code).value_or(MqReturnCode::Fail);
}

namespace {

// The messaging client's sub-code names by value, written in capitalised
// words without their common prefix.
constexpr std::array<std::string_view, MqSubCode::kLastNamed + 1> kSubCodeNames = {
    "Ok", "ParamOutOfRange", "ParamNullPtr", "ParamConflict", "InsufficientSpace",
    "OutOfResources", "InternalError", "OutOfMemory", "ProtocolError", "InitNotCalled",
    "Timeout", "KeepAliveFailure", "SessionNotEstablished", "OsError", "CommunicationError",
    "UserDataTooLarge", "TopicTooLarge", "InvalidTopicSyntax", "XmlParseError", "LoginFailure",
    "InvalidVirtualAddress", "ClientDeleteInProgress", "TooManyClients",
    "SubscriptionAlreadyPresent", "SubscriptionNotFound", "SubscriptionInvalid",
    "SubscriptionOther", "ControlOther", "DataOther", "LogFileError", "MessageTooLarge",
    "SubscriptionTooMany", "InvalidSessionOperation", "TopicMissing",
    "AssuredMessagingNotEstablished", "AssuredMessagingStateError", "QueueNameTopicConflict",
    "QueueNameTooLarge", "QueueNameInvalidMode", "MaxTotalMsgSizeExceeded",
    "DBlockAlreadyExists", "NoStructuredData", "ContainerBusy", "InvalidDataConversion",
    "CannotModifyWhileNotIdle", "MsgVpnNotAllowed", "ClientNameInvalid", "MsgVpnUnavailable",
    "ClientUsernameIsShutdown", "DynamicClientsNotAllowed", "ClientNameAlreadyInUse",
    "CacheNoData", "CacheSuspectData", "CacheErrorResponse", "CacheInvalidSession",
    "CacheTimeout", "CacheLiveDataFulfill", "CacheAlreadyInProgress", "MissingReplyTo",
    "CannotBindToQueue", "InvalidTopicNameForTe", "UnknownQueueName", "UnknownTeName",
    "MaxClientsForQueue", "MaxClientsForTe", "UnexpectedUnbind", "QueueNotFound",
    "ClientAclDenied", "SubscriptionAclDenied", "PublishAclDenied", "DeliverToOneInvalid",
    "SpoolOverQuota", "QueueShutdown", "TeShutdown", "NoMoreNonDurableQueueOrTe",
    "EndpointAlreadyExists", "PermissionNotAllowed", "InvalidSelector",
    "MaxMessageUsageExceeded", "EndpointPropertyMismatch", "SubscriptionManagerDenied",
    "UnknownClientName", "QuotaOutOfRange", "SubscriptionAttributesConflict",
    "InvalidDmfMessage", "NoLocalNotSupported", "UnsubscribeNotAllowedClientsBound",
    "CannotBlockInContext", "FlowActiveFlowIndicationUnsupported", "UnresolvedHost",
    "CutThroughUnsupported", "CutThroughAlreadyBound", "CutThroughIncompatibleWithSession",
    "InvalidFlowOperation", "UnknownFlowName", "ReplicationIsStandby",
    "LowPriorityMsgCongestion", "LibraryNotLoaded", "FailedLoadingTruststore",
    "UntrustedCertificate", "UntrustedCommonname", "CertificateDateInvalid",
    "FailedLoadingCertificateAndKey", "BasicAuthenticationIsShutdown",
    "ClientCertificateAuthenticationIsShutdown", "UntrustedClientCertificate",
    "ClientCertificateDateInvalid", "CacheRequestCancelled", "DeliveryModeUnsupported",
    "PublisherNotCreated", "FlowUnbound", "InvalidTransactedSessionId", "InvalidTransactionId",
    "MaxTransactedSessionsExceeded", "TransactedSessionNameInUse", "ServiceUnavailable",
    "NoTransactionStarted", "PublisherNotEstablished", "MessagePublishFailure",
    "TransactionFailure", "MessageConsumeFailure", "EndpointModified", "InvalidConnectionOwner",
    "KerberosAuthenticationIsShutdown", "CommitOrRollbackInProgress", "UnbindResponseLost",
    "MaxTransactionsExceeded", "CommitStatusUnknown", "ProxyAuthRequired", "ProxyAuthFailure",
    "NoSubscriptionMatch", "SubscriptionMatchError", "SelectorMatchError", "ReplayNotSupported",
    "ReplayDisabled", "ClientInitiatedReplayNonExclusiveNotAllowed",
    "ClientInitiatedReplayInactiveFlowNotAllowed", "ClientInitiatedReplayBrowserFlowNotAllowed",
    "ReplayTemporaryNotSupported", "UnknownStartLocationType", "ReplayMessageUnavailable",
    "ReplayStarted", "ReplayCancelled", "ReplayStartTimeNotAvailable", "ReplayMessageRejected",
    "ReplayLogModified", "MismatchedEndpointErrorId", "OutOfReplayResources",
    "TopicOrSelectorModifiedOnDurableTopicEndpoint", "ReplayFailed",
    "CompressedSslNotSupported", "SharedSubscriptionsNotSupported",
    "SharedSubscriptionsNotAllowed", "SharedSubscriptionsEndpointNotAllowed", "ObjectDestroyed",
    "DeliveryCountNotSupported", "ReplayStartMessageUnavailable", "MessageIdNotComparable",
    "ReplayAnonymousNotSupported", "BrowsingNotSupportedOnPartitionedQueue",
    "SelectorsNotSupportedOnPartitionedQueue",
};

#define VN_ERROR_TEXT_(name, text) text,
#define VN_ERROR_NAME_(name, ...) #name,
// Each list is expanded twice, for texts and for names, so entry i of both tables belongs to the
// same error. Lookups use the variant's index, which ties the list order to the order of the
// variant's alternatives.
constexpr std::string_view kMsgTexts[] = {VN_MQ_MSG_ERRORS(VN_ERROR_TEXT_)};
constexpr std::string_view kMsgNames[] = {VN_MQ_MSG_ERRORS(VN_ERROR_NAME_)};
constexpr std::string_view kClientTexts[] = {VN_MQ_CLIENT_ERRORS(VN_ERROR_TEXT_)};
constexpr std::string_view kClientNames[] = {VN_MQ_CLIENT_ERRORS(VN_ERROR_NAME_)};
#undef VN_ERROR_TEXT_
#undef VN_ERROR_NAME_

// These catch an alternative added or dropped on one side. They compare counts alone: two swapped
// entries would still compile and give errors each other's text.
static_assert(std::size(kMsgNames) == std::variant_size_v<MqMsgError::Value>);
static_assert(std::size(kClientNames) == std::variant_size_v<MqClientError::Value>);

}  // namespace

// named() is the bounds check for the table, so it has to hold before indexing; a number without a
// name gives an empty view.
std::string_view MqSubCode::name() const {
  return named() ? kSubCodeNames[value] : std::string_view();
}

std::string MqSubCode::debug() const {
  if (named()) return "SubCode(" + std::string(kSubCodeNames[value]) + ")";
  return "Raw(" + std::to_string(value) + ")";
}

std::string ErrorInfo::debug() const {
  return "ErrorInfo { sub_code: " + sub_code.debug() + ", error_str: " + et::quote(error_str) +
         " }";
}

std::string MsgHandle::text() const {
  // Room for 0x, two hex digits per byte of the address and the terminating NUL: 19 bytes for an
  // 8-byte address.
  char buf[2 + 2 * sizeof(address) + 1];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(address));
  return buf;
}

std::string Utf8Error::display() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::string Utf8Error::debug() const {
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: " +
         (error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None")) + " }";
}

// Returns nullopt for valid text, the empty string included, otherwise the first fault.
// valid_up_to is the start of the broken sequence, so the bytes before it are valid. The bytes E2
// 82 41 give index 0 and length 2, as 41 cannot continue the sequence; E2 82 alone gives index 0
// and no length.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // Two-byte leads start at C2 because C0 and C1 could only encode values below 80 hex, which
    // already fit one byte.
    if (c >= 0xc2 && c <= 0xdf) {
      width = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      width = 3;
      // E0 followed by a byte under A0 would be an overlong form of a value below 800 hex.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      width = 4;
      // F0 needs 90 or more to reach 10000 hex, below which three bytes suffice; F4 stops at 8F
      // because Unicode ends at 10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return Utf8Error{i, 1};
    }
    // The invalid sequence is the longest prefix that could have started a
    // valid one; its length is what the error reports.
    std::size_t k = 1;
    for (; k < width; ++k) {
      // The end test comes before the read, which keeps s[i + k] in bounds. Earlier bytes have
      // passed by now, so E0 80 at the end of the text is reported as length 1 and not as
      // incomplete.
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char b = s[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
      if (!ok) return Utf8Error{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

std::string_view MqMsgError::name() const { return kMsgNames[value_.index()]; }

// The variant index picks the template and the visited alternative supplies the fields that fill
// it, so a text and its struct have to agree on their fields.
std::string MqMsgError::display() const {
  return std::visit(
      [&](const auto &v) { return et::render(kMsgTexts[value_.index()], et::display_fields(v)); },
      value_);
}

std::string MqMsgError::debug() const {
  return std::visit([&](const auto &v) { return et::debug_struct(name(), v); }, value_);
}

std::string_view MqClientError::name() const { return kClientNames[value_.index()]; }

std::string MqClientError::display() const {
  return std::visit(
      [&](const auto &v) {
        return et::render(kClientTexts[value_.index()], et::display_fields(v));
      },
      value_);
}

std::string MqClientError::debug() const {
  return std::visit([&](const auto &v) { return et::debug_struct(name(), v); }, value_);
}

}  // namespace velvona::bind
