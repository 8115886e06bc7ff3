#pragma once
// The core library's error vocabulary: `ClientError`, the failure of any
// library operation, and `SessionError`, the failure of one request/reply
// exchange, with their display and debug texts and the Python exception
// each becomes. Every failure kind is one row of one table below; its text,
// its exception and the exception's message all come from that row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "velvona/bindErrors.h"
#include "velvona/enums.h"

namespace velvona {

// The module's exception types, in the order the module publishes them.
// X(name, velvona base or None, built-in base or None): a type with a
// built-in base derives from (VelvonaError, built-in) in that order.
#define VN_EXCEPTION_KINDS(X)                             \
  X(VelvonaError, None, Exception)                        \
  X(AuthError, VelvonaError, None)                        \
  X(TokenError, AuthError, None)                          \
  X(SystemMaintenance, VelvonaError, None)                \
  X(ServerError, VelvonaError, None)                      \
  X(CaError, VelvonaError, None)                          \
  X(CaExpiredError, CaError, None)                        \
  X(CaPasswordError, CaError, None)                       \
  X(AccountNotSignError, VelvonaError, None)              \
  X(SubscribeError, VelvonaError, None)                   \
  X(UnsubscribeError, VelvonaError, None)                 \
  X(ResponseError, VelvonaError, None)                    \
  X(DecodeError, ResponseError, None)                     \
  X(ResponseMsgError, ResponseError, None)                \
  X(ResponseRecvError, ResponseError, None)               \
  X(VelvonaConnectionError, VelvonaError, ConnectionError) \
  X(VelvonaTimeoutError, VelvonaError, TimeoutError)      \
  X(VelvonaValueError, VelvonaError, ValueError)          \
  X(VelvonaTypeError, VelvonaError, TypeError)            \
  X(AccountNotProvideError, VelvonaError, ValueError)     \
  X(VelvonaPermissionError, VelvonaError, PermissionError)

#define VN_EXCEPTION_KIND_(name, ...) name,
enum class ExceptionKind { VN_EXCEPTION_KINDS(VN_EXCEPTION_KIND_) };
#undef VN_EXCEPTION_KIND_
inline constexpr int kExceptionKindCount = 21;
std::string_view to_string(ExceptionKind kind);

// X(variant, display text, exception, message of the exception). In the
// texts a placeholder names a field of the variant; the messages may also
// use {context} (the operation's name given to the conversion) and
// {display} (the whole display text of the ClientError).
#define VN_SESSION_ERRORS(X)                                                          \
  X(MqClient, "Session error {source}", VelvonaConnectionError, "{context}: {display}") \
  X(Decode, "Session request decode error {source}", DecodeError, "{context}: {display}") \
  X(RequestRespMsg, "Session request {source}", ResponseMsgError, "{context}: {display}") \
  X(RequestRespRecv, "Session request recv error {source}", ResponseRecvError,        \
    "{context}: {display}")                                                           \
  X(RequestResp, "Request {topic} error code: {code}, detail: {detail}", ServerError, \
    "{context}: request {topic} code: {code}, detail: {detail}")                      \
  X(RequestTimeout, "Timeout Topic: {topic}, Corr: {corr_id}, Timeout: {timeout_ms}ms", \
    VelvonaTimeoutError, "Timeout Topic: {topic}, Corr: {corr_id}, Timeout: {timeout_ms}ms") \
  X(Interrupted, "Interrupted Topic: {topic}, Corr: {corr_id}", VelvonaError,          \
    "{context}: {display}")

// Reply status codes that take their own row instead of RequestResp's,
// whatever the topic. X(status code, exception, message)
#define VN_STATUS_ERRORS(X)                                          \
  X(401, TokenError, "StatusCode: 401, Detail: {detail}")            \
  X(503, SystemMaintenance, "StatusCode: 503, Detail: {detail}")

// `ByCause`: the exception and message come from the SessionError inside.
#define VN_CLIENT_ERRORS(X)                                                           \
  X(Session, "Velvona error {source}", ByCause, "")                                   \
  X(Connect, "Velvona connect error", VelvonaConnectionError, "{context}: connection error") \
  X(Response, "{api} error {reason}", ServerError, "{api} error: {reason}")           \
  X(Subscribe,                                                                        \
    "subscribe error: security_type {security_type} exchange: {exchange} code: {code} " \
    "target_code: {target_code} {quote_type}",                                        \
    SubscribeError, "{context}: {display}")                                           \
  X(Unsubscribe,                                                                      \
    "unsubscribe error: security_type {security_type} exchange: {exchange} code: {code} " \
    "target_code: {target_code} {quote_type}",                                        \
    UnsubscribeError, "{context}: {display}")                                         \
  X(CaError, "CA error: {reason}", CaError, "CA error: {reason}")                     \
  X(CaExpired, "Ca has expired!", CaExpiredError, "Ca has expired!")                  \
  X(CaPasswordError, "Ca Password Incorrect", CaPasswordError, "Ca Password Incorrect") \
  X(CaNotActivated, "CA not activated for person_id: {person_id}", CaError,           \
    "CA not activated for: {person_id}")                                              \
  X(PublicIpNotAvailable, "Public IP not available", AuthError, "Login To Activate Ca") \
  X(AccountNotSigned, "AccountNotSignError Account({account})", AccountNotSignError,  \
    "{display}")                                                                      \
  X(CachePermissionError,                                                             \
    "Path: {path} without write permission. Please set VN_CONTRACTS_PATH to a writable " \
    "path.",                                                                          \
    VelvonaPermissionError, "{display}")                                           \
  X(EmptyArgument, "Invalid argument {argument}: must not be empty", VelvonaValueError, \
    "{context}: {display}")                                                           \
  X(ArgumentTooLong, "Invalid argument {argument}: longer than {limit} bytes",          \
    VelvonaValueError, "{context}: {display}")                                        \
  X(InvalidArgument, "Invalid argument {argument}: {reason}", VelvonaValueError,        \
    "{context}: {display}")                                                           \
  X(ConnectFailed, "Velvona connect error to {hosts}: {reason}", VelvonaConnectionError, \
    "{context}: connection error to {hosts}: {reason}")                               \
  X(MalformedSecretKey, "token_login error secret key is not the base58 text of a 32-byte seed", \
    VelvonaValueError, "token_login error: secret key is not the base58 text of a 32-byte seed")

// Why a reply's one-shot channel gave nothing.
enum class RecvError : std::uint8_t {
  Closed,      // "receive from a closed channel"
  SendClosed,  // "receive from a half closed channel"
};
std::string_view to_string(RecvError e);

// The MessagePack decoder's failure as the texts need it: its display text
// and its debug form (the debug form defaults to the quoted text).
struct DecodeFailure {
  std::string text;
  std::string debug_text;
  std::string display() const { return text; }
  std::string debug() const;
};

class SessionError {
 public:
#define VN_ERROR_KIND_(name, ...) name,
  enum class Kind { VN_SESSION_ERRORS(VN_ERROR_KIND_) };
#undef VN_ERROR_KIND_

  struct MqClient {
    bind::MqClientError source;
    template <class F> void fields(F &&f) const { f("source", source); }
  };
  struct Decode {
    DecodeFailure source;
    template <class F> void fields(F &&f) const { f("source", source); }
  };
  struct RequestRespMsg {
    bind::MqMsgError source;
    template <class F> void fields(F &&f) const { f("source", source); }
  };
  struct RequestRespRecv {
    RecvError source = RecvError::Closed;
    template <class F> void fields(F &&f) const { f("source", source); }
  };
  struct RequestResp {
    std::string topic;
    std::uint32_t code = 0;  // the reply's status code
    std::string detail;
    template <class F> void fields(F &&f) const {
      f("topic", topic);
      f("code", code);
      f("detail", detail);
    }
  };
  struct RequestTimeout {
    std::string topic;
    std::uint32_t timeout_ms = 0;
    std::string corr_id;
    // Declaration order; the display text shows corr_id first.
    template <class F> void fields(F &&f) const {
      f("topic", topic);
      f("timeout_ms", timeout_ms);
      f("corr_id", corr_id);
    }
  };
  // The caller gave up while the request waited for its reply (a blocking
  // Python call whose signal handler raised); its reply, if any, is dropped.
  struct Interrupted {
    std::string topic;
    std::string corr_id;
    template <class F> void fields(F &&f) const {
      f("topic", topic);
      f("corr_id", corr_id);
    }
  };
  using Value = std::variant<MqClient, Decode, RequestRespMsg, RequestRespRecv, RequestResp,
                             RequestTimeout, Interrupted>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  SessionError(T v) : value_(std::move(v)) {}
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value &value() const { return value_; }
  template <class T> const T *get_if() const { return std::get_if<T>(&value_); }
  std::string_view name() const;
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

class ClientError {
 public:
#define VN_ERROR_KIND_(name, ...) name,
  enum class Kind { VN_CLIENT_ERRORS(VN_ERROR_KIND_) };
#undef VN_ERROR_KIND_

  struct Session {
    SessionError source;
    template <class F> void fields(F &&f) const { f("source", source); }
  };
  struct Connect {
    template <class F> void fields(F &&) const {}
  };
  struct Response {
    std::string api;
    std::string reason;
    template <class F> void fields(F &&f) const {
      f("api", api);
      f("reason", reason);
    }
  };
  struct Subscribe {
    SecurityType security_type = SecurityType::STK;
    Exchange exchange = Exchange::TSE;
    std::string code;
    std::string target_code;
    QuoteType quote_type = QuoteType::Tick;
    template <class F> void fields(F &&f) const {
      f("security_type", security_type);
      f("exchange", exchange);
      f("code", code);
      f("target_code", target_code);
      f("quote_type", quote_type);
    }
  };
  struct Unsubscribe : Subscribe {};
  struct CaError {
    std::string reason;
    template <class F> void fields(F &&f) const { f("reason", reason); }
  };
  struct CaExpired {
    template <class F> void fields(F &&) const {}
  };
  struct CaPasswordError {
    template <class F> void fields(F &&) const {}
  };
  struct CaNotActivated {
    std::string person_id;
    template <class F> void fields(F &&f) const { f("person_id", person_id); }
  };
  struct PublicIpNotAvailable {
    template <class F> void fields(F &&) const {}
  };
  struct AccountNotSigned {
    std::string account;  // the account's text form
    template <class F> void fields(F &&f) const { f("account", account); }
  };
  struct CachePermissionError {
    std::string path;
    template <class F> void fields(F &&f) const { f("path", path); }
  };
  // A caller-supplied argument refused before any work: `argument` is its
  // name as the caller's API spells it.
  struct EmptyArgument {
    std::string argument;
    template <class F> void fields(F &&f) const { f("argument", argument); }
  };
  struct ArgumentTooLong {
    std::string argument;
    std::uint32_t limit = 0;
    template <class F> void fields(F &&f) const {
      f("argument", argument);
      f("limit", limit);
    }
  };
  // A value no request may carry (a quantity below 1, a price that is not
  // a finite number), refused before anything is signed or sent.
  struct InvalidArgument {
    std::string argument;
    std::string reason;
    template <class F> void fields(F &&f) const {
      f("argument", argument);
      f("reason", reason);
    }
  };
  // The messaging session could not be connected: the host entries it
  // tried ("tcp://h:55003, tcps://h2:443") and the messaging client's
  // reason, "<sub-code name>: <its text>".
  struct ConnectFailed {
    std::string hosts;
    std::string reason;
    template <class F> void fields(F &&f) const {
      f("hosts", hosts);
      f("reason", reason);
    }
  };
  // The login's secret key does not decode to an Ed25519 seed: the caller's
  // input, found before anything is sent.
  struct MalformedSecretKey {
    template <class F> void fields(F &&) const {}
  };
  using Value = std::variant<Session, Connect, Response, Subscribe, Unsubscribe, CaError, CaExpired,
                             CaPasswordError, CaNotActivated, PublicIpNotAvailable,
                             AccountNotSigned, CachePermissionError, EmptyArgument,
                             ArgumentTooLong, InvalidArgument, ConnectFailed, MalformedSecretKey>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  ClientError(T v) : value_(std::move(v)) {}
  ClientError(SessionError e) : value_(Session{std::move(e)}) {}
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value &value() const { return value_; }
  template <class T> const T *get_if() const { return std::get_if<T>(&value_); }
  std::string_view name() const;
  // "Velvona error Session error MqClient send request ..." and the like.
  std::string display() const;
  // Session { source: RequestTimeout { topic: "...", timeout_ms: 5, corr_id: "c1" } }
  std::string debug() const;

 private:
  Value value_;
};

// A Python exception as the core library words it, made without the
// interpreter: the exception type and its single argument.
struct PythonError {
  ExceptionKind kind;
  std::string message;
};

// The one conversion of a library failure into the exception Python sees.
// `context` is the operation's name, as a rule the Python method's name.
// Any thread; never fails.
PythonError to_python_error(const ClientError &error, std::string_view context);

}  // namespace velvona
