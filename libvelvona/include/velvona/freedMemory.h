#pragma once

// Giving freed memory back to the system.
//
// Memory allocated on one thread and freed on another goes back to the
// heap of the thread that allocated it, and the C allocator keeps a heap's
// freed pages for its next allocations, so after a burst (a contract load
// whose read buffers were freed on the reading threads, a stream channel's
// backlog of records built on the reading thread and freed on a callback's)
// a process holds what the burst needed for as long as it runs. A request
// has those pages given back, on a thread of its own (the trim walks every
// heap, tens of milliseconds after a large burst), at once or, after
// requests in quick succession, at most kGiveBackPause after the one
// before: bursts that follow each other closely would otherwise each fault
// back in what the trim after the one before gave away. A request made
// during the pause is served when it ends. Any thread; never waits.
// Nothing is done where the C library has no such trim.

#include <chrono>
#include <cstdint>

namespace velvona {

inline constexpr std::chrono::seconds kGiveBackPause{10};

void give_back_freed_memory();

// Starts the thread that gives the memory back, if it has not started:
// what may ask for it later (a stream handler) calls this as it starts,
// so that the process's threads do not change in the middle of its run.
void ready_freed_memory_give_back();

// How many times the freed memory has been given back since the process
// began (tests).
std::uint64_t freed_memory_give_backs();

}  // namespace velvona
