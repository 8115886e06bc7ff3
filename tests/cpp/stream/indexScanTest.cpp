// The index builders and the lazy record's cache, where the offsets and the
// decoded mask are visible.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velvona/stream/lazyRecord.h"

namespace velvona::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `n` one-character fixstr elements behind `header`.
Bytes fixstrs(Bytes header, std::size_t n, char c = '1') {
  for (std::size_t k = 0; k < n; ++k) {
    header.push_back(0xa1);
    header.push_back(static_cast<std::uint8_t>(c));
  }
  return header;
}

template <class R>
R& record(IndexResult<R>& r) {
  EXPECT_EQ(r.index(), 0u) << std::get<MessageIndexError>(r).text();
  return std::get<0>(r);
}

TEST(StreamIndex, TickOfFixstrsRecordsEveryOtherByte) {
  Bytes p = fixstrs({0xdc, 0x00, 0x1d}, 29);
  auto r = index_tick_stk_v1(p, Exchange::OTC);
  auto& rec = record(r);
  for (std::size_t k = 0; k < 29; ++k) EXPECT_EQ(rec.offsets()[k], 3 + 2 * k);
  EXPECT_EQ(rec.decoded_mask(), 0u);
  EXPECT_EQ(rec.exchange(), Exchange::OTC);
  EXPECT_NE(rec.payload().data(), p.data());  // a copy of exactly the message
  EXPECT_EQ(rec.payload().size(), p.size());
}

TEST(StreamIndex, FuturesKindsAlwaysTakeTaifex) {
  Bytes p = fixstrs({0xdc, 0x00, 0x14}, 20);
  auto r = index_message<kinds::kTickFopV1>(p, Exchange::TSE);
  EXPECT_EQ(record(r).exchange(), Exchange::TAIFEX);
}

TEST(StreamIndex, ReadCachesAndSetsTheElementsBitOnlyOnSuccess) {
  Bytes p = fixstrs({0xdc, 0x00, 0x1d}, 29);
  // volume as nil (one byte) and a positive fixint: passes the scan, fails on read.
  p[3 + 2 * 10] = 0xc0;
  p[3 + 2 * 10 + 1] = 0x01;
  auto r = index_tick_stk_v1(p, Exchange::TSE);
  auto& rec = record(r);
  std::string err;
  EXPECT_EQ(rec.get<10>(err), nullptr);
  EXPECT_EQ(rec.decoded_mask(), 0u);
  const auto* close = rec.get<5>(err);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "1");
  EXPECT_EQ(rec.decoded_mask(), 1u << 5);
  EXPECT_EQ(rec.get<5>(err), close);  // the cached value, not a new decode
}

// What the handler thread does before a record reaches Python: the good
// elements are cached, a failing one is left for its read, which reports
// what a record that was never primed reports, and the caches move with
// the record.
TEST(StreamIndex, PrimeCachesTheGoodElementsAndLeavesAFailureToItsRead) {
  constexpr std::size_t kCode = element_index(kinds::kTickStkV1, "code");
  constexpr std::size_t kClose = element_index(kinds::kTickStkV1, "close");
  constexpr std::size_t kHigh = element_index(kinds::kTickStkV1, "high");
  constexpr std::size_t kVolume = element_index(kinds::kTickStkV1, "volume");
  constexpr std::size_t kSimtrade = element_index(kinds::kTickStkV1, "simtrade");
  static_assert(kSimtrade == 28);
  Bytes p = fixstrs({0xdc, 0x00, 0x1d}, 28);
  p.push_back(0xc3);                   // simtrade true
  p[3 + 2 * kHigh + 1] = 'x';          // no number
  p[3 + 2 * kVolume] = 0xd0;           // int8 -1: passes the scan, fails on read
  p[3 + 2 * kVolume + 1] = 0xff;
  auto plain = index_tick_stk_v1(p, Exchange::TSE);
  auto primed = index_tick_stk_v1(p, Exchange::TSE);
  record(primed).prime<kCode, kClose, kHigh, kVolume, kSimtrade>();
  TickSTKv1Optimized moved(std::move(record(primed)));
  EXPECT_EQ(moved.decoded_mask(), (1u << kCode) | (1u << kClose) | (1u << kSimtrade));
  std::string plain_high, plain_volume, err;
  EXPECT_EQ(record(plain).get<kHigh>(plain_high), nullptr);
  EXPECT_EQ(record(plain).get<kVolume>(plain_volume), nullptr);
  EXPECT_EQ(moved.get<kHigh>(err), nullptr);
  EXPECT_EQ(err, plain_high);
  EXPECT_EQ(moved.get<kVolume>(err), nullptr);
  EXPECT_EQ(err, plain_volume);
  const auto* code = moved.get<kCode>(err);
  ASSERT_NE(code, nullptr) << err;
  EXPECT_EQ(*code, "1");
  EXPECT_EQ(code->data(), reinterpret_cast<const char*>(moved.payload().data()) + 4);
  ASSERT_NE(moved.get<kClose>(err), nullptr) << err;
  EXPECT_EQ(moved.get<kClose>(err)->text(), "1");
  ASSERT_NE(moved.get<kSimtrade>(err), nullptr) << err;
  EXPECT_TRUE(*moved.get<kSimtrade>(err));
}

// An integer element in each wider form steps the scan over its marker and
// its 1, 2, 4 or 8 bytes: the next element starts right behind it.
TEST(StreamIndex, WideIntegerFormsAreSteppedOverWhole) {
  const std::pair<std::uint8_t, std::size_t> forms[] = {
      {0xcc, 1}, {0xcd, 2}, {0xce, 4}, {0xcf, 8}, {0xd0, 1}, {0xd1, 2}, {0xd2, 4}, {0xd3, 8}};
  for (auto [marker, width] : forms) {
    SCOPED_TRACE(testing::Message() << "marker 0x" << std::hex << int{marker});
    Bytes p = fixstrs({0xdc, 0x00, 0x1d}, 10);
    const std::size_t volume = p.size();  // element 10
    p.push_back(marker);
    p.insert(p.end(), width, 0x01);
    p = fixstrs(p, 18, '7');
    auto r = index_tick_stk_v1(p, Exchange::TSE);
    auto& rec = record(r);
    EXPECT_EQ(rec.offsets()[10], volume);
    EXPECT_EQ(rec.offsets()[11], volume + 1 + width);
    EXPECT_EQ(rec.offsets()[28], p.size() - 2);
  }
}

TEST(StreamIndex, QuoteLadderSlotsPointAtTheItems) {
  Bytes p = fixstrs({0xdc, 0x00, 0x24}, 27);
  const std::size_t first = p.size();
  for (int e = 0; e < 6; ++e) {
    p.push_back(0x95);
    for (int l = 0; l < 5; ++l) p.push_back(static_cast<std::uint8_t>(l));
  }
  p.insert(p.end(), {0x07, 0xc2, 0xc3});
  auto r = index_quote_stk_v1(p, Exchange::TSE);
  auto& rec = record(r);
  EXPECT_EQ(rec.offsets()[27], first + 1);
  EXPECT_EQ(rec.offsets()[31], first + 5);
  EXPECT_EQ(rec.offsets()[32], first + 7);  // element 28 starts right after the fifth item
  EXPECT_EQ(rec.offsets()[57], first + 36);
  std::string err;
  const auto* levels = rec.get<28>(err);
  ASSERT_NE(levels, nullptr) << err;
  EXPECT_EQ((*levels)[4], 4u);
  EXPECT_EQ(rec.decoded_mask(), std::uint64_t{1} << 28);
  ASSERT_NE(rec.get<35>(err), nullptr);
  EXPECT_EQ(rec.decoded_mask() >> 35, 1u);  // the 64-bit mask of the widest kind
}

TEST(StreamIndex, BidAskUncheckedLastElementIsRecordedAtTheEnd) {
  Bytes p = {0x9b};
  p = fixstrs(p, 3);
  for (int e = 0; e < 6; ++e) {
    p.push_back(0x95);
    for (int l = 0; l < 5; ++l) p.insert(p.end(), {0xa1, '1'});
  }
  p.push_back(0xc3);  // suspend; simtrade is missing
  auto r = index_bidask_stk_v1(p, Exchange::TSE);
  auto& rec = record(r);
  EXPECT_EQ(rec.offsets()[34], p.size());
  std::string err;
  EXPECT_EQ(rec.get<10>(err), nullptr);
  EXPECT_EQ(err, "Element at offset " + std::to_string(p.size()) + " runs past the end of the " +
                     std::to_string(p.size()) + "-byte payload");
  ASSERT_NE(rec.get<9>(err), nullptr);
  EXPECT_TRUE(*rec.get<9>(err));
}

struct Refusal {
  const char* name;
  Bytes payload;
  std::string text;
};

class StreamIndexRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(StreamIndexRefusal, TickFopScan) {
  auto r = index_tick_fop_v1(GetParam().payload);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<MessageIndexError>(r).text(), GetParam().text);
}

Bytes long_fop() {
  // Element 3 as a str 16 of 65535 bytes: element 4 would start past 65535.
  Bytes p = fixstrs({0xdc, 0x00, 0x14}, 3);
  p.insert(p.end(), {0xda, 0xff, 0xff});
  p.insert(p.end(), 65535, 'x');
  Bytes rest = fixstrs({}, 16);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

Bytes fop_with(std::size_t at, Bytes element) {
  Bytes p = fixstrs({0xdc, 0x00, 0x14}, 20);
  const std::size_t off = 3 + 2 * at;
  p.erase(p.begin() + static_cast<std::ptrdiff_t>(off), p.begin() + static_cast<std::ptrdiff_t>(off + 2));
  p.insert(p.begin() + static_cast<std::ptrdiff_t>(off), element.begin(), element.end());
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamIndexRefusal,
    testing::Values(Refusal{"empty", {}, "Invalid MessagePack format"},
                    Refusal{"fixarray", fixstrs({0x94}, 20), "Invalid MessagePack format"},
                    Refusal{"nil", fop_with(2, {0xc0}), "Parse error: Unknown MessagePack type at position 7: 0xc0"},
                    Refusal{"negfix", fop_with(0, {0xe0}), "Parse error: Unknown MessagePack type at position 3: 0xe0"},
                    Refusal{"str8cut", Bytes{0xdc, 0x00, 0x14, 0xd9}, "Invalid MessagePack format"},
                    Refusal{"str16cut", Bytes{0xdc, 0x00, 0x14, 0xda, 0x00}, "Invalid MessagePack format"},
                    Refusal{"past16bits", long_fop(), "Invalid MessagePack format"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamIndex, TickFopStr16BelowTheLimitIsIndexed) {
  Bytes p = fop_with(0, {0xda, 0x00, 0x02, 'A', 'B'});
  auto r = index_tick_fop_v1(p);
  auto& rec = record(r);
  EXPECT_EQ(rec.offsets()[1], 8);
  std::string err;
  EXPECT_EQ(rec.get<0>(err), nullptr);
  EXPECT_NE(err.find("marker=0xda"), std::string::npos);
}

// A payload of the kind in the forms the broker writes, varied by element:
// texts of several lengths (str 8 among them), integers from a positive
// fixint to 64 bits, both booleans, five-level elements of their items.
template <std::size_t N>
Bytes varied_payload(const KindTable<N>& t) {
  Bytes p = t.header == HeaderForm::FixArray ? Bytes{static_cast<std::uint8_t>(0x90 | N)}
                                             : Bytes{0xdc, 0x00, static_cast<std::uint8_t>(N)};
  std::size_t k = 0;
  auto text = [&] {
    const std::size_t n = k % 7;
    if (k % 5 == 4) {
      p.insert(p.end(), {0xd9, static_cast<std::uint8_t>(n)});
    } else {
      p.push_back(static_cast<std::uint8_t>(0xa0 | n));
    }
    p.insert(p.end(), n, '7');
  };
  auto integer = [&] {
    static const Bytes forms[] = {{0x05}, {0xcc, 0xf0}, {0xcd, 1, 2}, {0xce, 1, 2, 3, 4},
                                  {0xcf, 1, 2, 3, 4, 5, 6, 7, 8}, {0xd0, 0x80}, {0xd3, 1, 2, 3, 4, 5, 6, 7, 8}};
    const Bytes& f = forms[k % 7];
    p.insert(p.end(), f.begin(), f.end());
  };
  for (const Element& e : t.elements) {
    if (is_levels(e.enc)) {
      p.push_back(kLevelsHeader);
      for (std::size_t level = 0; level < kLevels; ++level, ++k) {
        if (e.enc == Encoding::DecimalLevels) text(); else integer();
      }
    } else if (e.enc == Encoding::Boolean) {
      p.push_back(k % 2 ? 0xc3 : 0xc2);
    } else if (e.enc >= Encoding::U32 && e.enc <= Encoding::I64) {
      integer();
    } else {
      text();
    }
    ++k;
  }
  return p;
}

// Two scans side by side give each payload the outcome its own scan gives
// it: every pair of a kind's payloads, whole, cut at every length, or with
// one element's marker made one no form has.
template <const auto& Table>
void expect_two_scans_match_one() {
  using R = LazyRecord<Table>;
  const Bytes whole = varied_payload(Table);
  std::vector<Bytes> set{whole};
  for (std::size_t n = 0; n < whole.size(); ++n) set.emplace_back(whole.begin(), whole.begin() + n);
  for (std::size_t at = 1; at < whole.size(); at += 3) {
    Bytes bad = whole;
    bad[at] = 0xc1;
    set.push_back(bad);
  }
  struct One {
    bool ok;
    typename R::Offsets offsets{};
    std::string text;
  };
  auto alone = [](const Bytes& b) {
    One o;
    MessageIndexError err;
    o.ok = scan_message<Table>(b, o.offsets, err);
    if (!o.ok) o.text = err.text();
    return o;
  };
  std::size_t accepted = 0;
  for (const Bytes& a : set) {
    const One want_a = alone(a);
    accepted += want_a.ok;
    for (const Bytes& b : set) {
      const One want_b = alone(b);
      One got_a, got_b;
      MessageIndexError err_a, err_b;
      scan_two<Table>(a, b, got_a.offsets, got_b.offsets, got_a.ok, err_a, got_b.ok, err_b);
      ASSERT_EQ(got_a.ok, want_a.ok);
      ASSERT_EQ(got_b.ok, want_b.ok);
      if (want_a.ok) ASSERT_EQ(got_a.offsets, want_a.offsets);
      else ASSERT_EQ(err_a.text(), want_a.text);
      if (want_b.ok) ASSERT_EQ(got_b.offsets, want_b.offsets);
      else ASSERT_EQ(err_b.text(), want_b.text);
    }
  }
  // The set holds both outcomes: the whole payload and some corrupted ones.
  EXPECT_GE(accepted, 1u);
  EXPECT_LT(accepted, set.size());
}

TEST(StreamIndex, TwoScansSideBySideGiveEachPayloadItsOwnOutcome) {
  expect_two_scans_match_one<kinds::kTickStkV1>();
  expect_two_scans_match_one<kinds::kTickFopV1>();
  expect_two_scans_match_one<kinds::kBidAskStkV1>();
  expect_two_scans_match_one<kinds::kBidAskFopV1>();
  expect_two_scans_match_one<kinds::kQuoteStkV1>();
  expect_two_scans_match_one<kinds::kQuoteFopV1>();
}

}  // namespace
}  // namespace velvona::stream
