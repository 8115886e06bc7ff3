#pragma once

// What the HTTP exchange reads and writes through: a TCP connection, TLS
// over one, or TLS inside TLS (an https proxy's tunnel). Every call waits
// at most until the transfer's deadline. One thread at a time.

#include <cstddef>
#include <string_view>

#include "deadline.h"
#include "httpsFailure.h"

namespace velvona::detail {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual HttpsStatus write_all(std::string_view bytes, const Deadline &deadline) = 0;
  // At least one byte into `buf`, or 0 when the peer has ended the stream.
  virtual HttpsResult<std::size_t> read_some(char *buf, std::size_t len, const Deadline &deadline) = 0;
};

}  // namespace velvona::detail
