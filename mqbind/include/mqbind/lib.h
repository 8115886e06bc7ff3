#pragma once
// Process-wide start of the messaging client for message and container use.

namespace velvona::bind {

// Initialises the messaging client once per process; concurrent callers
// wait until the first has finished. Runs before every message allocation
// and container creation, so those work without a context.
void ensure_initialized();

}  // namespace velvona::bind
