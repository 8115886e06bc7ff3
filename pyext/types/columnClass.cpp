/*
 * Holds the one slot table that column reads share, allocated on first use, and the counter whose
 * next value makes older slots count as empty.
 */
#include "types/columnClass.h"

#include <memory>

namespace velvona::py {

namespace {
std::unique_ptr<RecentSlot[]> g_recent_slots;  // lock held; kept for the process
std::uint64_t g_recent_generation = 0;
}  // namespace

RecentSlot *recent_slots() {
  if (!g_recent_slots) {
    g_recent_slots = std::make_unique<RecentSlot[]>(std::size_t{1} << RecentNumbers<double>::kMaxBits);
  }
  return g_recent_slots.get();
}

std::uint64_t next_recent_generation() { return ++g_recent_generation; }

}  // namespace velvona::py
