#pragma once
// The one failure value of the record reader. Its text is what callers embed
// unchanged in their own messages; the kind and its argument only feed the
// diagnostic form.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velvona::codec {

// In the order the diagnostic form lists them.
#define VN_DECODE_ERROR_KINDS(X) \
  X(InvalidMarkerRead)           \
  X(InvalidDataRead)             \
  X(TypeMismatch)                \
  X(OutOfRange)                  \
  X(LengthMismatch)              \
  X(Uncategorized)               \
  X(Syntax)                      \
  X(Utf8Error)                   \
  X(DepthLimitExceeded)

#define VN_DECODE_KIND_(name) name,
enum class DecodeErrorKind : std::uint8_t { VN_DECODE_ERROR_KINDS(VN_DECODE_KIND_) };
#undef VN_DECODE_KIND_

std::string_view to_string(DecodeErrorKind kind);

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Syntax;
  // The full message, e.g. "missing field `status`" or
  // "IO error while reading marker: failed to fill whole buffer".
  std::string text;
  // What the kind carries: the I/O message, the marker name, the count, the
  // UTF-8 fault, or the syntax message itself. Empty for DepthLimitExceeded.
  std::string arg;

  // Diagnostic form: the kind, then its argument in parentheses, quoted
  // where the argument is a message: Syntax("missing field `status`"),
  // TypeMismatch(FixStr(3)), LengthMismatch(2), DepthLimitExceeded.
  std::string debug() const;
};

// A decoded value or the failure that ended the read.
template <class T>
class DecodeResult {
 public:
  DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DecodeResult(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const DecodeError& error() const { return std::get<1>(v_); }
  DecodeError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DecodeError> v_;
};

}  // namespace velvona::codec
