// Display, debug and Python-exception texts of the library's errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velvona/bindErrors.h"
#include "velvona/enums.h"
#include "velvona/errors.h"

namespace {

using velvona::ClientError;
using velvona::ExceptionKind;
using velvona::SessionError;
using velvona::bind::ErrorInfo;
using velvona::bind::MqClientError;
using velvona::bind::MqMsgError;
using velvona::bind::MqReturnCode;
using velvona::bind::MqSubCode;

// The raw sub code 10 prints as SubCode(Timeout), so the nested ErrorInfo shows a name and not a
// number. The session_mqclient row and the debug test share this value, so a change here alters
// the expected text of both.
MqClientError send_timeout() {
  return MqClientError::SendRequest{"api/v1/data/snapshots", MqReturnCode::Fail,
                                    ErrorInfo{MqSubCode{10}, "Session send request timed out"}};
}

// The empty target_code leaves two spaces before Tick in the display text ("target_code:  Tick"),
// while the debug text writes it as a pair of quotes. Both forms are checked against this value,
// in cases() and in the debug test.
ClientError stk_tick_subscribe() {
  return ClientError::Subscribe{velvona::SecurityType::STK, velvona::Exchange::TSE, "2330", "",
                                velvona::QuoteType::Tick};
}

// One error with the three results expected of it: display() on the error itself, then the kind
// and the message that to_python_error makes from it.
struct Case {
  // Only names the row in a failure report; it is never compared.
  const char *label;
  ClientError error;
  // Takes no context, so the word "usage" given to to_python_error must not show up as a prefix
  // here.
  std::string display;
  ExceptionKind exception;
  std::string message;  // with context "usage"
};

// The expected messages follow different patterns. Some put the context in front ("usage:
// connection error"), the response row uses its own api name instead ("place_order error: no
// quota"), and others, such as the CA, 401, 503 and timeout rows, carry no context at all. The
// message may also be worded differently from the display: the ca_not_activated row drops
// "person_id" from it.
std::vector<Case> cases() {
  // A SessionError converts to ClientError inside its row, and its display text then starts with
  // "Velvona error ". For RequestResp the status code picks the exception: 401 gives TokenError,
  // 503 gives SystemMaintenance, and 500 gives ServerError, where the message names the context
  // and the topic as well.
  return {
      {"connect", ClientError::Connect{}, "Velvona connect error",
       ExceptionKind::VelvonaConnectionError, "usage: connection error"},
      {"connect_failed", ClientError::ConnectFailed{"tcp://h:1, tcps://h2:55443", "Timeout: connect timed out"},
       "Velvona connect error to tcp://h:1, tcps://h2:55443: Timeout: connect timed out",
       ExceptionKind::VelvonaConnectionError,
       "usage: connection error to tcp://h:1, tcps://h2:55443: Timeout: connect timed out"},
      {"malformed_secret_key", ClientError::MalformedSecretKey{},
       "token_login error secret key is not the base58 text of a 32-byte seed",
       ExceptionKind::VelvonaValueError,
       "token_login error: secret key is not the base58 text of a 32-byte seed"},
      {"response", ClientError::Response{"place_order", "no quota"}, "place_order error no quota",
       ExceptionKind::ServerError, "place_order error: no quota"},
      {"subscribe", stk_tick_subscribe(),
       "subscribe error: security_type STK exchange: TSE code: 2330 target_code:  Tick",
       ExceptionKind::SubscribeError,
       "usage: subscribe error: security_type STK exchange: TSE code: 2330 target_code:  Tick"},
      {"unsubscribe",
       ClientError::Unsubscribe{{velvona::SecurityType::FUT, velvona::Exchange::TAIFEX, "TXFA4",
                                 "TXF", velvona::QuoteType::BidAsk}},
       "unsubscribe error: security_type FUT exchange: TAIFEX code: TXFA4 target_code: TXF BidAsk",
       ExceptionKind::UnsubscribeError,
       "usage: unsubscribe error: security_type FUT exchange: TAIFEX code: TXFA4 target_code: TXF "
       "BidAsk"},
      {"ca_error", ClientError::CaError{"bad file"}, "CA error: bad file", ExceptionKind::CaError,
       "CA error: bad file"},
      {"ca_expired", ClientError::CaExpired{}, "Ca has expired!", ExceptionKind::CaExpiredError,
       "Ca has expired!"},
      {"ca_password", ClientError::CaPasswordError{}, "Ca Password Incorrect",
       ExceptionKind::CaPasswordError, "Ca Password Incorrect"},
      {"ca_not_activated", ClientError::CaNotActivated{"A123"},
       "CA not activated for person_id: A123", ExceptionKind::CaError,
       "CA not activated for: A123"},
      {"public_ip", ClientError::PublicIpNotAvailable{}, "Public IP not available",
       ExceptionKind::AuthError, "Login To Activate Ca"},
      {"account_not_signed", ClientError::AccountNotSigned{"9A95-1234567"},
       "AccountNotSignError Account(9A95-1234567)", ExceptionKind::AccountNotSignError,
       "AccountNotSignError Account(9A95-1234567)"},
      {"cache_permission", ClientError::CachePermissionError{"/ro/contracts"},
       "Path: /ro/contracts without write permission. Please set VN_CONTRACTS_PATH to a writable "
       "path.",
       ExceptionKind::VelvonaPermissionError,
       "Path: /ro/contracts without write permission. Please set VN_CONTRACTS_PATH to a writable "
       "path."},
      {"empty_argument", ClientError::EmptyArgument{"key"}, "Invalid argument key: must not be empty",
       ExceptionKind::VelvonaValueError, "usage: Invalid argument key: must not be empty"},
      {"argument_too_long", ClientError::ArgumentTooLong{"secret_key", 1024},
       "Invalid argument secret_key: longer than 1024 bytes", ExceptionKind::VelvonaValueError,
       "usage: Invalid argument secret_key: longer than 1024 bytes"},
      {"invalid_argument", ClientError::InvalidArgument{"quantity", "must be at least 1, got 0"},
       "Invalid argument quantity: must be at least 1, got 0", ExceptionKind::VelvonaValueError,
       "usage: Invalid argument quantity: must be at least 1, got 0"},
      {"session_mqclient", SessionError{SessionError::MqClient{send_timeout()}},
       "Velvona error Session error MqClient send request api/v1/data/snapshots, code: Fail, "
       "Error ErrorInfo { sub_code: SubCode(Timeout), error_str: \"Session send request timed "
       "out\" }",
       ExceptionKind::VelvonaConnectionError,
       "usage: Velvona error Session error MqClient send request api/v1/data/snapshots, code: "
       "Fail, Error ErrorInfo { sub_code: SubCode(Timeout), error_str: \"Session send request "
       "timed out\" }"},
      {"session_decode", SessionError{SessionError::Decode{{"invalid type: nil", ""}}},
       "Velvona error Session request decode error invalid type: nil", ExceptionKind::DecodeError,
       "usage: Velvona error Session request decode error invalid type: nil"},
      {"session_msg",
       SessionError{SessionError::RequestRespMsg{MqMsgError::GetAttrEmpty{"binary_attachment"}}},
       "Velvona error Session request MqMsg get binary_attachment empty Error",
       ExceptionKind::ResponseMsgError,
       "usage: Velvona error Session request MqMsg get binary_attachment empty Error"},
      {"session_recv_closed", SessionError{SessionError::RequestRespRecv{velvona::RecvError::Closed}},
       "Velvona error Session request recv error receive from a closed channel",
       ExceptionKind::ResponseRecvError,
       "usage: Velvona error Session request recv error receive from a closed channel"},
      {"session_recv_half",
       SessionError{SessionError::RequestRespRecv{velvona::RecvError::SendClosed}},
       "Velvona error Session request recv error receive from a half closed channel",
       ExceptionKind::ResponseRecvError,
       "usage: Velvona error Session request recv error receive from a half closed channel"},
      {"status_401", SessionError{SessionError::RequestResp{"api/v1/auth/usage", 401, "expired"}},
       "Velvona error Request api/v1/auth/usage error code: 401, detail: expired",
       ExceptionKind::TokenError, "StatusCode: 401, Detail: expired"},
      {"status_503", SessionError{SessionError::RequestResp{"api/v1/auth/usage", 503, "later"}},
       "Velvona error Request api/v1/auth/usage error code: 503, detail: later",
       ExceptionKind::SystemMaintenance, "StatusCode: 503, Detail: later"},
      {"status_500", SessionError{SessionError::RequestResp{"api/v1/data/snapshots", 500, "boom"}},
       "Velvona error Request api/v1/data/snapshots error code: 500, detail: boom",
       ExceptionKind::ServerError, "usage: request api/v1/data/snapshots code: 500, detail: boom"},
      // The whole 32-bit code is compared: 401 plus 2^32 would wrap in a
      // narrower comparison.
      {"status_4294967295",
       SessionError{SessionError::RequestResp{"t", 4294967295u, "d"}},
       "Velvona error Request t error code: 4294967295, detail: d", ExceptionKind::ServerError,
       "usage: request t code: 4294967295, detail: d"},
      {"timeout", SessionError{SessionError::RequestTimeout{"api/v1/auth/usage", 5000, "c7"}},
       "Velvona error Timeout Topic: api/v1/auth/usage, Corr: c7, Timeout: 5000ms",
       ExceptionKind::VelvonaTimeoutError,
       "Timeout Topic: api/v1/auth/usage, Corr: c7, Timeout: 5000ms"},
      {"interrupted", SessionError{SessionError::Interrupted{"api/v1/auth/usage", "c8"}},
       "Velvona error Interrupted Topic: api/v1/auth/usage, Corr: c8", ExceptionKind::VelvonaError,
       "usage: Velvona error Interrupted Topic: api/v1/auth/usage, Corr: c8"},
  };
}

// The checks are EXPECT and not ASSERT, so one wrong row does not hide the results of the rows
// after it.
TEST(ClientErrorTest, EveryVariantHasItsDisplayExceptionAndMessage) {
  // The vector is a temporary, but the range-based for keeps it alive until the loop ends, so the
  // reference c stays valid.
  for (const Case &c : cases()) {
    // Adds the label to failures raised in this iteration; without it a report would not say which
    // row failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.display(), c.display);
    // The literal "usage" must stay the same as the prefix written in the table's messages.
    const velvona::PythonError py = velvona::to_python_error(c.error, "usage");
    // Comparing the texts makes a failure print the two names. Two kinds with the same text would
    // count as equal here.
    EXPECT_EQ(velvona::to_string(py.kind), velvona::to_string(c.exception));
    EXPECT_EQ(py.message, c.message);
  }
}

// The debug form nests each wrapped error under "source", quotes and escapes strings, and prints
// numbers and enum names bare.
TEST(ClientErrorTest, DebugFormListsFieldsInDeclarationOrder) {
  // The conversion from SessionError to ClientError is what adds the outer "Session { source: ...
  // }" layer to the text.
  const ClientError timeout =
      SessionError{SessionError::RequestTimeout{"api/v1/auth/usage", 5000, "c7"}};
  // Here timeout_ms comes before corr_id, whereas the display text of the same error puts Corr
  // before Timeout. The two orders are independent, so neither text can be derived from the other.
  EXPECT_EQ(timeout.debug(),
            "Session { source: RequestTimeout { topic: \"api/v1/auth/usage\", timeout_ms: 5000, "
            "corr_id: \"c7\" } }");
  // A variant without fields prints its bare name, with no braces after it.
  EXPECT_EQ(ClientError(ClientError::CaExpired{}).debug(), "CaExpired");
  // An empty string field is still listed, as a pair of quotes, and is not left out.
  EXPECT_EQ(stk_tick_subscribe().debug(),
            "Subscribe { security_type: STK, exchange: TSE, code: \"2330\", target_code: \"\", "
            "quote_type: Tick }");
  // The reason holds a real line feed and ends in one backslash. The debug text turns the line
  // feed into a backslash and an n, and doubles the final backslash. The expected literal then
  // escapes those characters once more for C++.
  EXPECT_EQ(ClientError(ClientError::Response{"a\"b", "line\nnext\\"}).debug(),
            "Response { api: \"a\\\"b\", reason: \"line\\nnext\\\\\" }");
  // The debug text gives the enumerator SendClosed, where the display text of the same error says
  // "half closed channel".
  EXPECT_EQ(ClientError(SessionError{SessionError::RequestRespRecv{velvona::RecvError::SendClosed}})
                .debug(),
            "Session { source: RequestRespRecv { source: SendClosed } }");
  // Three levels of nesting: the session error, the client error and the send request. Each level
  // must close its own brace, which is why the text ends in a run of them.
  EXPECT_EQ(ClientError(SessionError{SessionError::MqClient{send_timeout()}}).debug(),
            "Session { source: MqClient { source: SendRequest { topic: \"api/v1/data/snapshots\", "
            "code: Fail, error: ErrorInfo { sub_code: SubCode(Timeout), error_str: \"Session "
            "send request timed out\" } } } }");
}

// The table covers both texts of MqMsgError; the checks after the loop cover MqClientError,
// including the case where it wraps an MqMsgError.
TEST(MqErrorTest, DisplayTexts) {
  // An arbitrary number turned into a pointer. The expected texts contain only its value, in
  // lower-case hexadecimal, so formatting must never read through it. A null handle prints as 0x0.
  const void *handle = reinterpret_cast<const void *>(0x7f00ab10);
  // In the GetAttrUtf8Error row, "ab" is valid and 0xff can never occur in UTF-8, so valid_up_to
  // is 2 and error_len is 1, which the display words as "1 bytes from index 2". Dereferencing the
  // result of validate_utf8 needs input that is invalid, because valid text gives an empty
  // optional.
  struct {
    MqMsgError error;
    const char *display;
    const char *debug;
  } rows[] = {
      {MqMsgError::Alloc{velvona::bind::MsgHandle(handle)}, "MqMsg alloc 0x7f00ab10 Error",
       "Alloc { msg_p: 0x7f00ab10 }"},
      {MqMsgError::FromInvalidPtr{velvona::bind::MsgHandle(nullptr)},
       "MqMsg from invalid ptr 0x0 Error", "FromInvalidPtr { msg_p: 0x0 }"},
      {MqMsgError::GetAttr{"destination"}, "MqMsg get destination Error",
       "GetAttr { attr: \"destination\" }"},
      {MqMsgError::GetAttrEmpty{"binary_attachment"}, "MqMsg get binary_attachment empty Error",
       "GetAttrEmpty { attr: \"binary_attachment\" }"},
      {MqMsgError::GetAttrUtf8Error{*velvona::bind::validate_utf8("ab\xff"), "corrid"},
       "MqMsg get corrid invalid utf-8 sequence of 1 bytes from index 2",
       "GetAttrUtf8Error { source: Utf8Error { valid_up_to: 2, error_len: Some(1) }, attr: "
       "\"corrid\" }"},
      {MqMsgError::UserPropNotExist{}, "MqMsg without user prop", "UserPropNotExist"},
  };
  // Both forms are taken from the same stored error, so a row fixes how its display and debug
  // texts relate.
  for (const auto &r : rows) {
    EXPECT_EQ(r.error.display(), r.display);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
  EXPECT_EQ(MqClientError(MqClientError::ContextCreate{}).display(), "MqClient context create Error");
  // The wrapper puts "MqClient inside " in front of the inner error's own display text, which
  // stays unchanged.
  EXPECT_EQ(MqClientError(MqClientError::MqMsg{MqMsgError::GetAttr{"destination"}}).display(),
            "MqClient inside MqMsg get destination Error");
  // Sub code 999 has no name, so it prints as Raw(999) without the SubCode wrapper, even inside
  // the display text. The return code next to it prints by name.
  EXPECT_EQ(MqClientError(MqClientError::SendCacheRequest{"t/c", 42, MqReturnCode::NotReady,
                                                          ErrorInfo{MqSubCode{999}, "x"}})
                .display(),
            "MqClient send cache request t/c, request_id: 42, code: NotReady, Error ErrorInfo { "
            "sub_code: Raw(999), error_str: \"x\" }");
  // In the debug form the wrapped error sits under "source", without the word "inside" that the
  // display form uses.
  EXPECT_EQ(MqClientError(MqClientError::MqMsg{MqMsgError::UserPropNotExist{}}).debug(),
            "MqMsg { source: UserPropNotExist }");
}

// Covers how integers become return codes and how sub codes print, for known numbers and for
// unknown ones.
TEST(MqErrorTest, ReturnAndSubCodes) {
  // Ordered by code starting at -1, so the name of a code is at index code + 1.
  const char *names[] = {"Fail", "Ok", "WouldBlock", "InProgress", "NotReady",
                         "Eos", "NotFound", "NoEvent", "InComplete", "Rollback"};
  // Code -1 reads names[0], "Fail", and code 8 reads names[9], "Rollback". The loop bounds and the
  // array must change together, or the index leaves the array.
  for (int code = -1; code <= 8; ++code) {
    EXPECT_EQ(velvona::bind::to_string(velvona::bind::return_code_from_int(code)), names[code + 1]);
  }
  // An unknown code becomes Fail, so a Fail from this function can mean either -1 or a number that
  // has no name.
  EXPECT_EQ(velvona::bind::return_code_from_int(9), MqReturnCode::Fail);
  // This variant gives an empty optional for an unknown code, which lets a caller tell it apart
  // from a real Fail.
  EXPECT_FALSE(velvona::bind::return_code_if_known(-2).has_value());
  EXPECT_EQ(MqSubCode{0}.debug(), "SubCode(Ok)");
  EXPECT_EQ(MqSubCode{10}.debug(), "SubCode(Timeout)");
  EXPECT_EQ(MqSubCode{89}.debug(), "SubCode(UnresolvedHost)");
  EXPECT_EQ(MqSubCode{160}.debug(), "SubCode(SelectorsNotSupportedOnPartitionedQueue)");
  // One past the named code 160, so the number falls back to the raw form.
  EXPECT_EQ(MqSubCode{161}.debug(), "Raw(161)");
}

// Each row gives the bytes and where validation must stop: the index of the first bad sequence and
// the number of bytes in it.
TEST(MqErrorTest, Utf8Validation) {
  struct {
    std::string bytes;
    // Empty when the whole input is valid; otherwise the count of good bytes before the error.
    std::optional<std::size_t> valid_up_to;
    // Empty for valid input and also when the input ends inside a sequence, so valid_up_to is
    // needed to tell the two apart. In the row f0 9f 98 41 the first three bytes fit together and
    // 0x41 does not continue them, giving 3. After 0xed the byte 0xa0 is already out of range, so
    // the surrogate row gives 1.
    std::optional<std::uint8_t> error_len;
  } rows[] = {
      {"plain", std::nullopt, std::nullopt},
      {"\xe5\x8f\xb0\xe7\xa9\x8d", std::nullopt, std::nullopt},
      {"a\x80", 1, 1},
      {"ab\xe5\x8f", 2, std::nullopt},     // ends inside a sequence
      {"\xe5\x41", 0, 1},                  // bad continuation
      {"\xed\xa0\x80", 0, 1},              // a surrogate
      {"\xf0\x9f\x98\x41", 0, 3},
      {"\xc0\xaf", 0, 1},                  // overlong
  };
  for (const auto &r : rows) {
    const auto err = velvona::bind::validate_utf8(r.bytes);
    // ASSERT stops the test on a mismatch; going on could dereference an empty valid_up_to below.
    ASSERT_EQ(err.has_value(), r.valid_up_to.has_value()) << r.bytes;
    if (err) {
      EXPECT_EQ(err->valid_up_to, *r.valid_up_to);
      EXPECT_EQ(err->error_len, r.error_len);
    }
  }
  // Without an error length the text says "incomplete" and gives only the index, unlike the
  // "invalid ... of 1 bytes" wording for a bad byte.
  EXPECT_EQ(velvona::bind::validate_utf8("ab\xe5\x8f")->display(),
            "incomplete utf-8 byte sequence from index 2");
}

TEST(EnumTextTest, SmallEnums) {
  EXPECT_EQ(velvona::to_string(velvona::SecurityType::IND), "IND");
  EXPECT_EQ(velvona::to_string(velvona::SecurityType::OPT), "OPT");
  EXPECT_EQ(velvona::to_string(velvona::Exchange::TIM), "TIM");
  EXPECT_EQ(velvona::to_string(velvona::QuoteType::BidAsk), "BidAsk");
  // The site environments print in lower case, unlike the enums above, whose texts match the
  // spelling of their enumerators.
  EXPECT_EQ(velvona::to_string(velvona::SiteEnvironment::Prod), "prod");
  EXPECT_EQ(velvona::to_string(velvona::SiteEnvironment::Stag), "stag");
}

}  // namespace
