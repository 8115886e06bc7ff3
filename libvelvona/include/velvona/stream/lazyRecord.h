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
// exactly when bit k of `decoded_mask` is set (a failed decode may leave
// bytes in it that nothing reads), and nothing clears a bit.
// The payload and the exchange never change after the build, nor do the
// offsets once the record is indexed (at its build, or by its consumer).
//
// Layout: the offsets, the exchange, the indexed flag and the mask come
// first, then the payload's holder with its inline bytes, then the cache
// block, so that a build writes one run of bytes from the record's start
// (four or five cache lines for a tick) and leaves the block alone;
// prefetch_build readies that run.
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
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "velvona/enums.h"
#include "velvona/stream/elementDecode.h"
#include "velvona/stream/indexScan.h"
#include "velvona/stream/messageKinds.h"
#include "velvona/stream/prefetch.h"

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

// The unit prefetch_build steps by (64 bytes on the machines the library
// runs on; a smaller real line only leaves lines to the first store).
inline constexpr std::size_t kCacheLine = 64;

// Every cached value's alignment divides this.
inline constexpr std::size_t kCacheAlign = alignof(codec::Decimal);

// The payload bytes a record owns. A stream message is 100 to 250 bytes, so
// up to kInline of them live inside the record itself: building, queueing
// and wrapping a record then allocate nothing. A longer payload goes to the
// heap. Moving takes the heap buffer, leaving the moved-from holder empty,
// or copies the inline bytes in use and writes nothing into the holder it
// copies from, which keeps its bytes (its destructor has nothing to free):
// a consumer moving records out of a batch leaves the batch's lines as the
// reading thread that built them last wrote them, for it to write again
// without first taking them back from the consumer's core.
class PayloadBytes {
 public:
  static constexpr std::size_t kInline = 256;

  explicit PayloadBytes(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    std::uint8_t* to = inline_;
    if (size_ > kInline) {
      heap_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
      to = heap_.get();
    }
    if (size_) std::memcpy(to, bytes.data(), size_);
  }
  PayloadBytes(PayloadBytes&& o) noexcept : size_(o.size_) {
    if (o.heap_) {
      heap_ = std::move(o.heap_);
      o.size_ = 0;
    } else if (size_) {
      std::memcpy(inline_, o.inline_, size_);
    }
  }
  PayloadBytes(const PayloadBytes&) = delete;
  PayloadBytes& operator=(const PayloadBytes&) = delete;
  PayloadBytes& operator=(PayloadBytes&&) = delete;

  std::span<const std::uint8_t> span() const { return {heap_ ? heap_.get() : inline_, size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> heap_;
  std::size_t size_;
  std::uint8_t inline_[kInline];
};

template <const auto& Table>
class LazyRecord {
 public:
  static constexpr const auto& kTable = Table;
  static constexpr std::size_t kElements = Table.elements.size();
  static constexpr std::size_t kSlots = slot_count(Table);
  using Mask = std::conditional_t<(kElements > 32), std::uint64_t, std::uint32_t>;
  using Offsets = std::array<std::uint16_t, kSlots>;

  template <std::size_t K>
  using value_type = value_of<Table.elements[K].enc>;

  // Copies `payload`, which `offsets` indexes.
  LazyRecord(std::span<const std::uint8_t> payload, const Offsets& offsets, Exchange exchange)
      : offsets_(offsets), exchange_(exchange), payload_(payload) {}
  // Copies `payload` and indexes it into the record itself; `ok` false with
  // `err` when the scan refuses it (the record is then only fit to be
  // destroyed). The scan's narrow stores go where the offsets stay: filled
  // on the stack and copied in, the copy's wide loads of those stores
  // missed the store forwarding and stalled the reading thread on every
  // message.
  struct ScanInPlace {};
  LazyRecord(ScanInPlace, std::span<const std::uint8_t> payload, Exchange exchange, bool& ok,
             MessageIndexError& err)
      : exchange_(exchange), payload_(payload) {
    ok = scan_message<Table>(payload, offsets_, err);
  }
  // Copies `payload` and leaves the index scan to whoever takes the record
  // (index below): the stream's reading thread, which every message of a
  // connection waits for, then only copies it. Until it is indexed, every
  // offset is that of the payload's header, and a read indexes it first.
  struct Unindexed {};
  LazyRecord(Unindexed, std::span<const std::uint8_t> payload, Exchange exchange)
      : offsets_{}, exchange_(exchange), indexed_(false), payload_(payload) {}
  // Moving copies the caches only when some are filled: a fresh record's
  // cache block holds nothing worth copying.
  LazyRecord(LazyRecord&& o) noexcept : LazyRecord(std::move(o), o.payload().data()) {}
  LazyRecord(const LazyRecord&) = delete;
  LazyRecord& operator=(const LazyRecord&) = delete;
  LazyRecord& operator=(LazyRecord&&) = delete;

  // Readies the cache lines that building a record of a `size`-byte
  // payload at `slot` writes: everything before the cache block, up to the
  // inline bytes in use. A batch's storage comes back from the consumer's
  // core, where its records were read and destroyed; stores into lines
  // this core no longer holds stall the thread that builds the next
  // record (on the stream's reading thread they cost more than the parse
  // and the index scan together), and asked for one message ahead the
  // lines arrive while that message is parsed. `slot` need not hold a
  // record; nothing is read or written.
  static void prefetch_build(const void* slot, std::size_t size) {
    constexpr std::size_t head = sizeof(LazyRecord) - kCacheBytes - PayloadBytes::kInline;
    const std::size_t bytes = head + (size < PayloadBytes::kInline ? size : PayloadBytes::kInline);
    const auto* at = static_cast<const char*>(slot);
    for (std::size_t b = 0; b < bytes; b += kCacheLine) prefetch_for_write(at + b);
    prefetch_for_write(at + bytes - 1);
  }

  // Asks for the lines a move or a first read of `r` loads (the run the
  // build wrote, as far as a full inline payload goes), for a consumer
  // that takes records another core built: issued a few records ahead,
  // their loads overlap instead of each waiting in turn.
  static void prefetch_read(const LazyRecord& r) {
    constexpr std::size_t bytes = sizeof(LazyRecord) - kCacheBytes;
    const auto* at = reinterpret_cast<const char*>(&r);
    for (std::size_t b = 0; b < bytes; b += kCacheLine) __builtin_prefetch(at + b, 0, 3);
    __builtin_prefetch(at + bytes - 1, 0, 3);
  }

  std::span<const std::uint8_t> payload() const { return payload_.span(); }
  const Offsets& offsets() const { return offsets_; }
  Mask decoded_mask() const { return mask_; }
  Exchange exchange() const { return exchange_; }
  bool decoded(std::size_t k) const { return (mask_ >> k) & 1u; }
  bool indexed() const { return indexed_; }

  // Indexes a record built Unindexed; false with `err` when the scan
  // refuses its payload, which then stays unindexed (and every read of it
  // fails with the scan's text). A record indexed already is left alone.
  bool index(MessageIndexError& err) {
    if (indexed_) return true;
    indexed_ = scan_message<Table>(payload(), offsets_, err);
    return indexed_;
  }
  // index of two records, their scans side by side (scan_two), which
  // takes about the time of one.
  static void index_two(LazyRecord& a, LazyRecord& b, MessageIndexError& err_a, MessageIndexError& err_b) {
    if (a.indexed_ || b.indexed_) {
      a.index(err_a);
      b.index(err_b);
      return;
    }
    scan_two<Table>(a.payload(), b.payload(), a.offsets_, b.offsets_, a.indexed_, err_a, b.indexed_, err_b);
  }

  // Element K's value, decoded and cached on first use; null on failure
  // with the failure's text in `error` (nothing is cached then, so the
  // next read decodes again).
  template <std::size_t K>
  const value_type<K>* get(std::string& error) {
    static_assert(K < kElements);
    using V = value_type<K>;
    if (decoded(K)) return std::launder(reinterpret_cast<V*>(cache_ + kCacheOffsets[K]));
    if (!indexed_) [[unlikely]] {
      MessageIndexError err;
      if (!index(err)) {
        error = err.text();
        return nullptr;
      }
    }
    ElementFailure f{};
    const V* v = decode_into<K>(f);
    if (!v) error = element_error_text(f, payload());
    return v;
  }

  // Decodes the elements Ks into their caches where they are not there
  // yet, for a reader that wants them ready rather than their values: a
  // failure leaves its cache empty and builds no text (the read that
  // follows reports it), and one failure record serves them all.
  template <std::size_t... Ks>
  void prime() {
    static_assert(((Ks < kElements) && ...));
    if (!indexed_) {
      MessageIndexError err;
      if (!index(err)) return;
    }
    ElementFailure f{};
    (static_cast<void>(decoded(Ks) || decode_into<Ks>(f)), ...);
  }

 private:
  // Decodes element K straight into its cache and sets its bit; null with
  // `f` filled on failure, the bit then left clear (the bytes the decode
  // left in the cache are never read). A value decoded on the stack and
  // copied in was read back with loads wider than the stores that had just
  // written it, which missed the store forwarding and stalled every first
  // read.
  template <std::size_t K>
  const value_type<K>* decode_into(ElementFailure& f) {
    using V = value_type<K>;
    constexpr Encoding enc = Table.elements[K].enc;
    V* v = ::new (cache_ + kCacheOffsets[K]) V{};
    bool ok = true;
    if constexpr (is_levels(enc)) {
      for (std::size_t level = 0; ok && level < kLevels; ++level) {
        ok = decode_plain<level_encoding(enc)>(payload(), offsets_[kFirstSlots[K] + level], (*v)[level], f);
      }
    } else {
      ok = decode_plain<enc>(payload(), offsets_[kFirstSlots[K]], *v, f);
    }
    if (!ok) return nullptr;
    mask_ |= Mask{1} << K;
    return v;
  }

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

  LazyRecord(LazyRecord&& o, const std::uint8_t* from) noexcept
      : offsets_(o.offsets_),
        exchange_(o.exchange_),
        indexed_(o.indexed_),
        mask_(o.mask_),
        payload_(std::move(o.payload_)) {
    if (!mask_) return;
    std::memcpy(cache_, o.cache_, sizeof cache_);
    if (payload().data() != from) rebase_texts(from);
  }

  // A cached text is a view into the payload: when the bytes moved with the
  // record (an inline payload), the views follow them.
  void rebase_texts(const std::uint8_t* from) {
    const auto* old_base = reinterpret_cast<const char*>(from);
    const auto* new_base = reinterpret_cast<const char*>(payload().data());
    const std::size_t size = payload().size();
    auto one = [&]<std::size_t K>() {
      if constexpr (Table.elements[K].enc == Encoding::Text) {
        if (!decoded(K)) return;
        auto* v = std::launder(reinterpret_cast<std::string_view*>(cache_ + kCacheOffsets[K]));
        const auto at = reinterpret_cast<std::uintptr_t>(v->data());
        const auto lo = reinterpret_cast<std::uintptr_t>(old_base);
        if (at >= lo && at <= lo + size) *v = std::string_view(new_base + (at - lo), v->size());
      }
    };
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (one.template operator()<K>(), ...);
    }(std::make_index_sequence<kElements>{});
  }

  Offsets offsets_;
  Exchange exchange_;
  bool indexed_ = true;
  Mask mask_ = 0;
  PayloadBytes payload_;
  alignas(kCacheAlign) std::byte cache_[kCacheBytes];
};

// A built record, or why the payload was refused.
template <class R>
using IndexResult = std::variant<R, MessageIndexError>;

// Builds `payload`'s record at the end of `out` without indexing it, for a
// consumer that indexes what it takes (index_taken in streamChannels.h).
template <const auto& Table, class Out>
[[gnu::always_inline]] inline void append_unindexed(std::span<const std::uint8_t> payload, Exchange exchange,
                                                    Out& out) {
  out.emplace_back(typename LazyRecord<Table>::Unindexed{}, payload,
                   Table.fixed_taifex ? Exchange::TAIFEX : exchange);
}

// Indexes `payload` and builds its record (a copy of the payload) at the end
// of `out`, where it stays; false with `err` when the scan refuses it. The
// futures/options kinds always take TAIFEX, whatever `exchange` says.
// Always inlined: the reading thread builds every record through it.
template <const auto& Table, class Out>
[[gnu::always_inline]] inline bool index_message_into(std::span<const std::uint8_t> payload,
                                                      Exchange exchange, Out& out,
                                                      MessageIndexError& err) {
  using R = LazyRecord<Table>;
  bool ok = false;
  out.emplace_back(typename R::ScanInPlace{}, payload,
                   Table.fixed_taifex ? Exchange::TAIFEX : exchange, ok, err);
  if (!ok) out.pop_back();
  return ok;
}

// The same as a value.
template <const auto& Table>
IndexResult<LazyRecord<Table>> index_message(std::span<const std::uint8_t> payload, Exchange exchange) {
  using R = LazyRecord<Table>;
  typename R::Offsets offsets;
  MessageIndexError err;
  if (!scan_message<Table>(payload, offsets, err)) return err;
  return R(payload, offsets, Table.fixed_taifex ? Exchange::TAIFEX : exchange);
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
