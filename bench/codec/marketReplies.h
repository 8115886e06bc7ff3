// Reply records shaped like the market-data replies (a snapshot row, the
// snapshot list, the K-bar columns), declared here for the reader
// benchmarks, and the MessagePack bytes a broker sends for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velvona/codec/record.h"
#include "velvona/codec/valueReaders.h"

namespace vn_bench {

using velvona::codec::ChangeType;
using velvona::codec::TickType;

// One row of the snapshot reply: 22 fields, every one required.
struct Snapshot {
  std::uint64_t ts = 0;
  std::string code;
  std::string exchange;
  double open = 0, high = 0, low = 0, close = 0;
  TickType tick_type = TickType::None;
  double change_price = 0, change_rate = 0;
  ChangeType change_type = ChangeType::Unchanged;
  double average_price = 0;
  std::int64_t volume = 0, total_volume = 0, amount = 0, total_amount = 0;
  double yesterday_volume = 0, buy_price = 0, buy_volume = 0, sell_price = 0;
  std::int64_t sell_volume = 0;
  double volume_ratio = 0;
};

constexpr auto codec_record(Snapshot *) {
  using namespace velvona::codec;
  return record<Snapshot>(
      "PySnapshot", field<&Snapshot::ts>("ts"), field<&Snapshot::code>("code"),
      field<&Snapshot::exchange>("exchange"), field<&Snapshot::open>("open"),
      field<&Snapshot::high>("high"), field<&Snapshot::low>("low"),
      field<&Snapshot::close>("close"), field<&Snapshot::tick_type>("tick_type"),
      field<&Snapshot::change_price>("change_price"), field<&Snapshot::change_rate>("change_rate"),
      field<&Snapshot::change_type>("change_type"),
      field<&Snapshot::average_price>("average_price"), field<&Snapshot::volume>("volume"),
      field<&Snapshot::total_volume>("total_volume"), field<&Snapshot::amount>("amount"),
      field<&Snapshot::total_amount>("total_amount"),
      field<&Snapshot::yesterday_volume>("yesterday_volume"),
      field<&Snapshot::buy_price>("buy_price"), field<&Snapshot::buy_volume>("buy_volume"),
      field<&Snapshot::sell_price>("sell_price"), field<&Snapshot::sell_volume>("sell_volume"),
      field<&Snapshot::volume_ratio>("volume_ratio"));
}

struct Snapshots {
  std::vector<Snapshot> snapshot;
};

constexpr auto codec_record(Snapshots *) {
  using namespace velvona::codec;
  return record<Snapshots>("SnapshotsResp", field<&Snapshots::snapshot>("snapshot"));
}

// The K-bar reply: seven columns, row i is element i of every column.
struct KBars {
  std::vector<std::int64_t> ts;
  std::vector<double> open, high, low, close;
  std::vector<std::int64_t> volume;
  std::vector<double> amount;
};

constexpr auto codec_record(KBars *) {
  using namespace velvona::codec;
  return record<KBars>("PyKBars", field<&KBars::ts>("ts"), field<&KBars::open>("Open"),
                       field<&KBars::high>("High"), field<&KBars::low>("Low"),
                       field<&KBars::close>("Close"), field<&KBars::volume>("Volume"),
                       field<&KBars::amount>("Amount"));
}

// Plausible values from a fixed seed, so every run reads the same bytes.
Snapshot sampleSnapshot(std::uint32_t seed);
Snapshots sampleSnapshots(std::uint32_t rows);
KBars sampleKBars(std::uint32_t rows);

// The named-map form, as the broker writes replies.
std::string encodeSnapshot(const Snapshot &s);
std::string encodeSnapshots(const Snapshots &s);
std::string encodeKBars(const KBars &k);

}  // namespace vn_bench
