#pragma once

#include <string>
#include <vector>

namespace velvona::pkisign::detail {

// The calling thread's OpenSSL error queue, emptied: its text as
// take_openssl_error() words it, and the packed codes oldest first so that
// a caller can tell one cause from another.
struct QueueSnapshot {
  std::string text;
  std::vector<unsigned long> codes;
};

QueueSnapshot take_queue();

}  // namespace velvona::pkisign::detail
