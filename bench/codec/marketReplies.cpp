/*
 * Fills snapshot and K-bar records with repeatable pseudo-random values and turns them into
 * MessagePack strings. Each sample function starts its own generator and takes draws from it in a
 * fixed sequence, so adding, dropping or moving a draw changes the values after it and the encoded
 * bytes. The encoders hand the finished record to the codec.
 */
#include "codec/marketReplies.h"

#include <cmath>
#include <cstdio>

namespace vn_bench {

namespace {

// A small deterministic generator; the values only need to vary like
// prices and volumes do so that integers take their different widths.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the top 31 bits: the low bits of a power-of-two LCG repeat quickly, and callers reduce
    // with small moduli such as % 2.
    return (std::uint32_t)(s >> 33);
  }
  // Adds 0.00 to 19.99 to the base and rounds to cents, so price(590) lies between 590.00 and
  // 609.99.
  double price(double base) { return std::round((base + (next() % 2000) / 100.0) * 100) / 100; }
};

}  // namespace

Snapshot sampleSnapshot(std::uint32_t seed) {
  Lcg g{seed * 2654435761u + 1};
  Snapshot s;
  s.ts = 1734300000000000000ull + (std::uint64_t)seed * 1000000ull;
  char code[16];
  snprintf(code, sizeof code, "%04u", 1101 + seed % 8000);
  s.code = code;
  s.exchange = "TSE";
  s.open = g.price(590);
  s.high = s.open + 5;
  s.low = s.open - 5;
  s.close = g.price(590);
  s.tick_type = (TickType)(1 + g.next() % 2);
  s.change_price = s.close - s.open;
  // Percent with two decimals: a change of 5.9 on an open of 590 gives 0.01, then 100, then 1.00.
  s.change_rate = std::round(s.change_price / s.open * 10000) / 100;
  s.change_type = s.change_price > 0 ? ChangeType::Up : s.change_price < 0 ? ChangeType::Down
                                                                            : ChangeType::Unchanged;
  s.average_price = (s.high + s.low) / 2;
  s.volume = g.next() % 500;
  s.total_volume = 10000 + g.next() % 90000;
  s.amount = (std::int64_t)(s.close * (double)s.volume * 1000);
  s.total_amount = (std::int64_t)(s.average_price * (double)s.total_volume * 1000);
  // At least 20000, so the volume_ratio division below has a nonzero divisor.
  s.yesterday_volume = 20000 + g.next() % 50000;
  s.buy_price = s.close - 0.5;
  s.buy_volume = g.next() % 300;
  s.sell_price = s.close + 0.5;
  s.sell_volume = g.next() % 300;
  s.volume_ratio = std::round((double)s.total_volume / s.yesterday_volume * 100) / 100;
  return s;
}

Snapshots sampleSnapshots(std::uint32_t rows) {
  Snapshots out;
  // The row index is the seed, so row i is the same for any row count and stamps step by 1 ms.
  for (std::uint32_t i = 0; i < rows; i++) out.snapshot.push_back(sampleSnapshot(i));
  return out;
}

KBars sampleKBars(std::uint32_t rows) {
  Lcg g{7};
  KBars k;
  double last = 590;
  std::int64_t ts = 1734300000000000000ll;
  for (std::uint32_t i = 0; i < rows; i++) {
    // Each bar opens at the previous close, and its close moves by -10.00 to +9.99 from there.
    double open = last, close = g.price(last - 10);
    k.ts.push_back(ts + (std::int64_t)i * 60000000000ll);
    k.Open.push_back(open);
    k.High.push_back(std::fmax(open, close) + 0.5);
    k.Low.push_back(std::fmin(open, close) - 0.5);
    k.Close.push_back(close);
    std::int64_t vol = g.next() % 5000;
    k.Volume.push_back(vol);
    k.Amount.push_back(close * (double)vol * 1000);
    last = close;
  }
  return k;
}

std::string encodeSnapshot(const Snapshot &s) { return velvona::codec::encode(s); }
std::string encodeSnapshots(const Snapshots &s) { return velvona::codec::encode(s); }
std::string encodeKBars(const KBars &k) { return velvona::codec::encode(k); }

}  // namespace vn_bench
