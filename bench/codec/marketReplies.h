// The market-data replies of the reader benchmarks (a snapshot row, the
// snapshot list, the K-bar columns) and the MessagePack bytes a broker
// sends for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velvona/core/marketRecords.h"

namespace vn_bench {

using velvona::codec::ChangeType;
using velvona::codec::TickType;

// The library's own reply records.
using Snapshot = velvona::PySnapshot;
using Snapshots = velvona::SnapshotsResp;
using KBars = velvona::PyKBars;

// Plausible values from a fixed seed, so every run reads the same bytes.
Snapshot sampleSnapshot(std::uint32_t seed);
Snapshots sampleSnapshots(std::uint32_t rows);
KBars sampleKBars(std::uint32_t rows);

// The named-map form, as the broker writes replies.
std::string encodeSnapshot(const Snapshot &s);
std::string encodeSnapshots(const Snapshots &s);
std::string encodeKBars(const KBars &k);

}  // namespace vn_bench
