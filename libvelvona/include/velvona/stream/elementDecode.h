#pragma once
// Decoding one element of a stream message at its recorded offset, by the
// rule of its encoding. Every byte read is checked against the payload's
// end first: a slot or a body past the end is an out-of-range failure, not
// a read of whatever follows the buffer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "velvona/codec/values.h"
#include "velvona/stream/messageKinds.h"
#include "velvona/stream/streamErrors.h"

namespace velvona::stream {

// The cached value of each encoding. A text is a view into the record's
// payload, which never changes and lives as long as the cache.
template <Encoding E>
struct EncodingValue;
template <>
struct EncodingValue<Encoding::Text> {
  using type = std::string_view;
};
template <>
struct EncodingValue<Encoding::DateText> {
  using type = codec::Date;
};
template <>
struct EncodingValue<Encoding::TimeText> {
  using type = codec::TimeOfDay;
};
template <>
struct EncodingValue<Encoding::DecimalText> {
  using type = codec::Decimal;
};
template <>
struct EncodingValue<Encoding::OptionalDecimalText> {
  using type = std::optional<codec::Decimal>;
};
template <>
struct EncodingValue<Encoding::U32> {
  using type = std::uint32_t;
};
template <>
struct EncodingValue<Encoding::U64> {
  using type = std::uint64_t;
};
template <>
struct EncodingValue<Encoding::I32> {
  using type = std::int32_t;
};
template <>
struct EncodingValue<Encoding::I64> {
  using type = std::int64_t;
};
template <>
struct EncodingValue<Encoding::Boolean> {
  using type = bool;
};

// The encoding of one level of a five-level element.
constexpr Encoding level_encoding(Encoding e) {
  switch (e) {
    case Encoding::DecimalLevels: return Encoding::DecimalText;
    case Encoding::U64Levels: return Encoding::U64;
    case Encoding::I64Levels: return Encoding::I64;
    default: return e;
  }
}
template <>
struct EncodingValue<Encoding::DecimalLevels> {
  using type = std::array<codec::Decimal, kLevels>;
};
template <>
struct EncodingValue<Encoding::U64Levels> {
  using type = std::array<std::uint64_t, kLevels>;
};
template <>
struct EncodingValue<Encoding::I64Levels> {
  using type = std::array<std::int64_t, kLevels>;
};

template <Encoding E>
using value_of = typename EncodingValue<E>::type;

// Decodes the plain element (or one level) whose marker is at `offset`.
// On failure fills `f` and returns false, `out` then unspecified.
bool decode_text(std::span<const std::uint8_t> p, std::size_t offset, std::string_view& out, ElementFailure& f);
bool decode_date(std::span<const std::uint8_t> p, std::size_t offset, codec::Date& out, ElementFailure& f);
bool decode_time(std::span<const std::uint8_t> p, std::size_t offset, codec::TimeOfDay& out, ElementFailure& f);
bool decode_decimal(std::span<const std::uint8_t> p, std::size_t offset, codec::Decimal& out, ElementFailure& f);
bool decode_optional_decimal(std::span<const std::uint8_t> p, std::size_t offset,
                             std::optional<codec::Decimal>& out, ElementFailure& f);
bool decode_u32(std::span<const std::uint8_t> p, std::size_t offset, std::uint32_t& out, ElementFailure& f);
bool decode_u64(std::span<const std::uint8_t> p, std::size_t offset, std::uint64_t& out, ElementFailure& f);
bool decode_i32(std::span<const std::uint8_t> p, std::size_t offset, std::int32_t& out, ElementFailure& f);
bool decode_i64(std::span<const std::uint8_t> p, std::size_t offset, std::int64_t& out, ElementFailure& f);
bool decode_bool(std::span<const std::uint8_t> p, std::size_t offset, bool& out, ElementFailure& f);

template <Encoding E>
bool decode_plain(std::span<const std::uint8_t> p, std::size_t offset, value_of<E>& out, ElementFailure& f) {
  if constexpr (E == Encoding::Text) return decode_text(p, offset, out, f);
  else if constexpr (E == Encoding::DateText) return decode_date(p, offset, out, f);
  else if constexpr (E == Encoding::TimeText) return decode_time(p, offset, out, f);
  else if constexpr (E == Encoding::DecimalText) return decode_decimal(p, offset, out, f);
  else if constexpr (E == Encoding::OptionalDecimalText) return decode_optional_decimal(p, offset, out, f);
  else if constexpr (E == Encoding::U32) return decode_u32(p, offset, out, f);
  else if constexpr (E == Encoding::U64) return decode_u64(p, offset, out, f);
  else if constexpr (E == Encoding::I32) return decode_i32(p, offset, out, f);
  else if constexpr (E == Encoding::I64) return decode_i64(p, offset, out, f);
  else return decode_bool(p, offset, out, f);
}

}  // namespace velvona::stream
