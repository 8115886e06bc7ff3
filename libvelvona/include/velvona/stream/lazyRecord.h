#pragma once
// The lazily decoded stream message: the payload it owns, the offset table
// of its index scan, and one cache per element that is filled on the
// element's first successful read.
//
// Cache encoding: the caches of all elements sit back to back in one byte
// block, element k at `kCacheOffsets[k]`, each sized and aligned for the
// value of its encoding (value_of<E>: a view into the payload for a text,
// a Decimal, five integers for a ladder, ...). Every such value is trivially
// destructible, so the block needs no destruction; a cache holds a value
// exactly when bit k of `decoded_mask` is set, and nothing clears a bit.
// The payload, the offsets and the exchange never change after the build.
//
// Records are not locked: one thread owns a record at a time (the builder,
// then whoever it was handed to; in Python the interpreter lock).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "velvona/enums.h"
#include "velvona/stream/elementDecode.h"
#include "velvona/stream/indexScan.h"
#include "velvona/stream/messageKinds.h"

namespace velvona::stream {

template <Encoding E>
constexpr std::size_t value_size() {
  return sizeof(value_of<E>);
}

constexpr std::size_t cache_size(Encoding e) {
  switch (e) {
    case Encoding::Text: return value_size<Encoding::Text>();
    case Encoding::DateText: return value_size<Encoding::DateText>();
    case Encoding::TimeText: return value_size<Encoding::TimeText>();
    case Encoding::DecimalText: return value_size<Encoding::DecimalText>();
    case Encoding::OptionalDecimalText: return value_size<Encoding::OptionalDecimalText>();
    case Encoding::U32: return value_size<Encoding::U32>();
    case Encoding::U64: return value_size<Encoding::U64>();
    case Encoding::I32: return value_size<Encoding::I32>();
    case Encoding::I64: return value_size<Encoding::I64>();
    case Encoding::Boolean: return value_size<Encoding::Boolean>();
    case Encoding::DecimalLevels: return value_size<Encoding::DecimalLevels>();
    case Encoding::U64Levels: return value_size<Encoding::U64Levels>();
    case Encoding::I64Levels: return value_size<Encoding::I64Levels>();
  }
  return 0;
}

// Every cached value's alignment divides this.
inline constexpr std::size_t kCacheAlign = alignof(codec::Decimal);

template <const auto& Table>
class LazyRecord {
 public:
  static constexpr std::size_t kElements = Table.elements.size();
  static constexpr std::size_t kSlots = slot_count(Table);
  using Mask = std::conditional_t<(kElements > 32), std::uint64_t, std::uint32_t>;
  using Offsets = std::array<std::uint16_t, kSlots>;

  template <std::size_t K>
  using value_type = value_of<Table.elements[K].enc>;

  LazyRecord(std::unique_ptr<std::uint8_t[]> payload, std::size_t size, const Offsets& offsets, Exchange exchange)
      : payload_(std::move(payload)), size_(size), offsets_(offsets), exchange_(exchange) {}
  // Moving copies the caches only when some are filled: a fresh record's
  // cache block holds nothing worth copying.
  LazyRecord(LazyRecord&& o) noexcept
      : payload_(std::move(o.payload_)), size_(o.size_), offsets_(o.offsets_), mask_(o.mask_), exchange_(o.exchange_) {
    if (mask_) std::memcpy(cache_, o.cache_, sizeof cache_);
  }
  LazyRecord(const LazyRecord&) = delete;
  LazyRecord& operator=(const LazyRecord&) = delete;
  LazyRecord& operator=(LazyRecord&&) = delete;

  std::span<const std::uint8_t> payload() const { return {payload_.get(), size_}; }
  const Offsets& offsets() const { return offsets_; }
  Mask decoded_mask() const { return mask_; }
  Exchange exchange() const { return exchange_; }
  bool decoded(std::size_t k) const { return (mask_ >> k) & 1u; }

  // Element K's value, decoded and cached on first use; null on failure
  // with the failure's text in `error` (nothing is cached then, so the
  // next read decodes again).
  template <std::size_t K>
  const value_type<K>* get(std::string& error) {
    static_assert(K < kElements);
    using V = value_type<K>;
    void* at = cache_ + kCacheOffsets[K];
    if (decoded(K)) return std::launder(static_cast<V*>(at));
    constexpr Encoding enc = Table.elements[K].enc;
    V v{};
    ElementFailure f{};
    bool ok = true;
    if constexpr (is_levels(enc)) {
      for (std::size_t level = 0; ok && level < kLevels; ++level) {
        ok = decode_plain<level_encoding(enc)>(payload(), offsets_[kFirstSlots[K] + level], v[level], f);
      }
    } else {
      ok = decode_plain<enc>(payload(), offsets_[kFirstSlots[K]], v, f);
    }
    if (!ok) {
      error = element_error_text(f, payload());
      return nullptr;
    }
    V* stored = ::new (at) V(v);
    mask_ |= Mask{1} << K;
    return stored;
  }

 private:
  static constexpr std::array<std::uint8_t, kElements> kFirstSlots = first_slots(Table);
  static constexpr std::array<std::size_t, kElements> kCacheOffsets = [] {
    std::array<std::size_t, kElements> o{};
    std::size_t at = 0;
    for (std::size_t k = 0; k < kElements; ++k) {
      const std::size_t n = cache_size(Table.elements[k].enc);
      const std::size_t align = n >= kCacheAlign ? kCacheAlign : (n >= 8 ? 8 : n >= 4 ? 4 : 1);
      at = (at + align - 1) / align * align;
      o[k] = at;
      at += n;
    }
    return o;
  }();
  static constexpr std::size_t kCacheBytes =
      kCacheOffsets[kElements - 1] + cache_size(Table.elements[kElements - 1].enc);

  std::unique_ptr<std::uint8_t[]> payload_;
  std::size_t size_ = 0;
  Offsets offsets_;
  Mask mask_ = 0;
  Exchange exchange_;
  alignas(kCacheAlign) std::byte cache_[kCacheBytes];
};

// A built record, or why the payload was refused.
template <class R>
using IndexResult = std::variant<R, MessageIndexError>;

// Copies `payload` into a buffer of exactly its length and indexes it. The
// futures/options kinds always take TAIFEX, whatever `exchange` says.
template <const auto& Table>
IndexResult<LazyRecord<Table>> index_message(std::span<const std::uint8_t> payload, Exchange exchange) {
  using R = LazyRecord<Table>;
  typename R::Offsets offsets;
  MessageIndexError err;
  if (!scan_message<Table>(payload, offsets, err)) return err;
  auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(payload.size());
  if (!payload.empty()) std::memcpy(copy.get(), payload.data(), payload.size());
  return R(std::move(copy), payload.size(), offsets, Table.fixed_taifex ? Exchange::TAIFEX : exchange);
}

using TickSTKv1Optimized = LazyRecord<kinds::kTickStkV1>;
using TickFOPv1Optimized = LazyRecord<kinds::kTickFopV1>;
using BidAskSTKv1Optimized = LazyRecord<kinds::kBidAskStkV1>;
using BidAskFOPv1Optimized = LazyRecord<kinds::kBidAskFopV1>;
using QuoteSTKv1Optimized = LazyRecord<kinds::kQuoteStkV1>;
using QuoteFOPv1Optimized = LazyRecord<kinds::kQuoteFopV1>;

inline IndexResult<TickSTKv1Optimized> index_tick_stk_v1(std::span<const std::uint8_t> p, Exchange ex) {
  return index_message<kinds::kTickStkV1>(p, ex);
}
inline IndexResult<TickFOPv1Optimized> index_tick_fop_v1(std::span<const std::uint8_t> p) {
  return index_message<kinds::kTickFopV1>(p, Exchange::TAIFEX);
}
inline IndexResult<BidAskSTKv1Optimized> index_bidask_stk_v1(std::span<const std::uint8_t> p, Exchange ex) {
  return index_message<kinds::kBidAskStkV1>(p, ex);
}
inline IndexResult<BidAskFOPv1Optimized> index_bidask_fop_v1(std::span<const std::uint8_t> p) {
  return index_message<kinds::kBidAskFopV1>(p, Exchange::TAIFEX);
}
inline IndexResult<QuoteSTKv1Optimized> index_quote_stk_v1(std::span<const std::uint8_t> p, Exchange ex) {
  return index_message<kinds::kQuoteStkV1>(p, ex);
}
inline IndexResult<QuoteFOPv1Optimized> index_quote_fop_v1(std::span<const std::uint8_t> p) {
  return index_message<kinds::kQuoteFopV1>(p, Exchange::TAIFEX);
}

}  // namespace velvona::stream
