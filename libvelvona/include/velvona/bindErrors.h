#pragma once
// Error vocabulary of the messaging wrapper: the messaging client's return
// codes and sub-codes as typed values, and the wrapper's two error enums,
// each with its display and debug text. Every failure kind is one row of a
// table below; its text comes from that row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velvona::bind {

// X(variant, value)
#define VN_MQ_RETURN_CODES(X)                                                   \
  X(Fail, -1) X(Ok, 0) X(WouldBlock, 1) X(InProgress, 2) X(NotReady, 3) X(Eos, 4) \
  X(NotFound, 5) X(NoEvent, 6) X(InComplete, 7) X(Rollback, 8)

#define VN_MQ_RETURN_CODE_(name, value) name = value,
enum class MqReturnCode : int { VN_MQ_RETURN_CODES(VN_MQ_RETURN_CODE_) };
#undef VN_MQ_RETURN_CODE_

// The name, which is both the display and the debug form.
std::string_view to_string(MqReturnCode code);
// The messaging client only returns -1 to 8; anything else is reported as
// Fail, so a caller never holds a code without a name.
MqReturnCode return_code_from_int(int code);
// For log lines: nullopt for a value outside -1..8.
std::optional<MqReturnCode> return_code_if_known(int code);

// A failure's sub-code: 0..160 have names, larger values are kept raw.
struct MqSubCode {
  static constexpr std::uint32_t kLastNamed = 160;
  std::uint32_t value = 0;
  bool named() const { return value <= kLastNamed; }
  // The name of a named sub-code, empty for a raw one.
  std::string_view name() const;
  // "SubCode(Timeout)" or "Raw(161)".
  std::string debug() const;
};

// The wrapper's copy of the messaging client's last-error record.
struct ErrorInfo {
  MqSubCode sub_code;
  std::string error_str;  // UTF-8, invalid bytes replaced
  // ErrorInfo { sub_code: SubCode(Timeout), error_str: "..." }
  std::string debug() const;
};

// Where UTF-8 validation failed: the standard description of the fault.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence; nullopt when the input ended inside a
  // sequence that could still have been valid.
  std::optional<std::uint8_t> error_len;
  std::string display() const;
  std::string debug() const;
};
// nullopt when `bytes` is valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// X(variant, display text). Placeholders name the variant's fields.
#define VN_MQ_MSG_ERRORS(X)                                  \
  X(Alloc, "MqMsg alloc {msg_p} Error")                      \
  X(FromInvalidPtr, "MqMsg from invalid ptr {msg_p} Error")  \
  X(GetAttr, "MqMsg get {attr} Error")                       \
  X(GetAttrEmpty, "MqMsg get {attr} empty Error")            \
  X(GetAttrUtf8Error, "MqMsg get {attr} {source}")           \
  X(UserPropNotExist, "MqMsg without user prop")

// A message handle as the texts show it: "0x" and lower-case hex digits.
struct MsgHandle {
  std::uintptr_t address = 0;
  MsgHandle() = default;
  explicit MsgHandle(const void *p) : address(reinterpret_cast<std::uintptr_t>(p)) {}
  std::string text() const;
};

class MqMsgError {
 public:
#define VN_ERROR_KIND_(name, ...) name,
  enum class Kind { VN_MQ_MSG_ERRORS(VN_ERROR_KIND_) };
#undef VN_ERROR_KIND_

  struct Alloc {
    MsgHandle msg_p;
    template <class F> void fields(F &&f) const { f("msg_p", msg_p); }
  };
  struct FromInvalidPtr {
    MsgHandle msg_p;
    template <class F> void fields(F &&f) const { f("msg_p", msg_p); }
  };
  struct GetAttr {
    std::string attr;
    template <class F> void fields(F &&f) const { f("attr", attr); }
  };
  struct GetAttrEmpty {
    std::string attr;
    template <class F> void fields(F &&f) const { f("attr", attr); }
  };
  struct GetAttrUtf8Error {
    Utf8Error source;
    std::string attr;
    template <class F> void fields(F &&f) const {
      f("source", source);
      f("attr", attr);
    }
  };
  struct UserPropNotExist {
    template <class F> void fields(F &&) const {}
  };
  // Alternatives in the order of the table.
  using Value = std::variant<Alloc, FromInvalidPtr, GetAttr, GetAttrEmpty, GetAttrUtf8Error,
                             UserPropNotExist>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  MqMsgError(T v) : value_(std::move(v)) {}
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value &value() const { return value_; }
  template <class T> const T *get_if() const { return std::get_if<T>(&value_); }
  std::string_view name() const;
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

// X(variant, display text)
#define VN_MQ_CLIENT_ERRORS(X)                                                    \
  X(ContextCreate, "MqClient context create Error")                               \
  X(SendRequest, "MqClient send request {topic}, code: {code}, Error {error}")    \
  X(SendCacheRequest,                                                             \
    "MqClient send cache request {topic}, request_id: {request_id}, code: {code}, " \
    "Error {error}")                                                              \
  X(MqMsg, "MqClient inside {source}")

class MqClientError {
 public:
#define VN_ERROR_KIND_(name, ...) name,
  enum class Kind { VN_MQ_CLIENT_ERRORS(VN_ERROR_KIND_) };
#undef VN_ERROR_KIND_

  struct ContextCreate {
    template <class F> void fields(F &&) const {}
  };
  struct SendRequest {
    std::string topic;
    MqReturnCode code = MqReturnCode::Fail;
    ErrorInfo error;
    template <class F> void fields(F &&f) const {
      f("topic", topic);
      f("code", code);
      f("error", error);
    }
  };
  struct SendCacheRequest {
    std::string topic;
    std::uint64_t request_id = 0;
    MqReturnCode code = MqReturnCode::Fail;
    ErrorInfo error;
    template <class F> void fields(F &&f) const {
      f("topic", topic);
      f("request_id", request_id);
      f("code", code);
      f("error", error);
    }
  };
  struct MqMsg {
    MqMsgError source;
    template <class F> void fields(F &&f) const { f("source", source); }
  };
  using Value = std::variant<ContextCreate, SendRequest, SendCacheRequest, MqMsg>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  MqClientError(T v) : value_(std::move(v)) {}
  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value &value() const { return value_; }
  template <class T> const T *get_if() const { return std::get_if<T>(&value_); }
  std::string_view name() const;
  std::string display() const;
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace velvona::bind
