#pragma once
// The failure texts of the stream message decoders: the index scan's
// (MessageIndexError) and those of decoding one element on first access.
// A placeholder names a field that the failing site supplies; "buf" is the
// whole payload as its bytes in decimal, "[220, 0, 29, ...]", and "marker"
// two lower-case hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velvona::stream {

#define VN_MESSAGE_INDEX_ERRORS(X)                 \
  X(InvalidFormat, "Invalid MessagePack format")   \
  X(UnexpectedEnd, "Unexpected end of buffer")     \
  X(Parse, "Parse error: {detail}")

// The detail of a Parse failure.
inline constexpr std::string_view kUnknownTypeText = "Unknown MessagePack type at position {position}: 0x{marker}";

#define VN_ELEMENT_ERRORS(X)                                                                     \
  X(StringMarker, "Invalid string marker at offset {offset}: marker=0x{marker}, buf={buf}")      \
  X(U32Marker, "Invalid u32 marker at offset {offset}: marker=0x{marker}, buf={buf}")            \
  X(U64Marker, "Invalid u64 marker at offset {offset}: marker=0x{marker}, buf={buf}")            \
  X(I32Marker, "Invalid i32 marker at offset {offset}: marker=0x{marker}, buf={buf}")            \
  X(I64Marker, "Invalid i64 marker at offset {offset}: marker=0x{marker}, buf={buf}")            \
  X(BoolMarker, "Invalid bool marker at offset {offset}: marker=0x{marker}, buf={buf}")          \
  X(NegativeU32, "Negative {width} value {value} cannot be converted to u32 at offset {offset}") \
  X(NegativeU64, "Negative {width} value {value} cannot be converted to u64 at offset {offset}") \
  X(U32OverI32, "uint32 value {value} exceeds i32::MAX at offset {offset}")                      \
  X(U64OverI64, "uint64 value {value} exceeds i64::MAX at offset {offset}")                      \
  X(OutOfRange, "Element at offset {offset} runs past the end of the {length}-byte payload")     \
  X(InvalidUtf8, "Invalid UTF-8 in string at offset {offset}")                                   \
  X(InvalidDate, "Invalid date at offset {offset}: {reason}")                                    \
  X(InvalidTime, "Invalid time at offset {offset}: {reason}")                                    \
  X(InvalidDecimal, "Invalid decimal text at offset {offset}: {reason}")

#define VN_STREAM_ERROR_KIND_(name, ...) name,
enum class MessageIndexErrorKind : std::uint8_t { VN_MESSAGE_INDEX_ERRORS(VN_STREAM_ERROR_KIND_) };
enum class ElementErrorKind : std::uint8_t { VN_ELEMENT_ERRORS(VN_STREAM_ERROR_KIND_) };
#undef VN_STREAM_ERROR_KIND_

// Why an index builder refused a payload.
struct MessageIndexError {
  MessageIndexErrorKind kind = MessageIndexErrorKind::InvalidFormat;
  std::size_t position = 0;  // Parse only: the refused marker's offset
  std::uint8_t marker = 0;   // Parse only
  std::string text() const;
};

// The text of an element failure. `payload` feeds "buf" and "length";
// `value` is the offending number, `width` the wire integer's name
// ("int8" ... "int64"), `reason` a parser's own words.
struct ElementFailure {
  ElementErrorKind kind;
  std::size_t offset = 0;
  std::uint8_t marker = 0;
  std::string value;
  std::string_view width;
  std::string reason;
};
std::string element_error_text(const ElementFailure& f, std::span<const std::uint8_t> payload);
// A payload as its bytes in decimal: "[220, 0, 29, ...]".
std::string buf_text(std::span<const std::uint8_t> payload);
// The same for a log line: a payload longer than `shown` bytes shows its
// first `shown` and its length, "[220, 0, 29, ..., 97, ...] (30000 bytes)".
std::string buf_text_capped(std::span<const std::uint8_t> payload, std::size_t shown);

}  // namespace velvona::stream

namespace velvona::stream {

// How the Python classes word a refused payload: the lazy classes around
// the index error's text, the eager ones around the record reader's.
inline constexpr std::string_view kCreateParserText = "Failed to create parser: {reason}";
inline constexpr std::string_view kParseText = "Failed to parse: {reason}";
std::string wrapped_text(std::string_view tmpl, std::string reason);

}  // namespace velvona::stream
