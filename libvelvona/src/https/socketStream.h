#pragma once

// A TCP connection with non-blocking I/O that waits in poll() for the
// deadline's remainder, so that no connect, send or receive outlasts it.

#include <memory>
#include <string>
#include <vector>

#include "byteStream.h"
#include "resolve.h"

namespace velvona::detail {

class SocketStream final : public ByteStream {
 public:
  // Connects to the first of `addresses` that takes the connection; each
  // but the last gets half of the time left, so that one silent address
  // leaves time for the next. `peer` and `port` name the peer in the error
  // text ("Failed to connect to 127.0.0.1 port 9: Connection refused").
  static HttpsResult<std::unique_ptr<SocketStream>> connect(const std::vector<Address> &addresses,
                                                            const std::string &peer, int port,
                                                            const Deadline &deadline);
  ~SocketStream() override;
  SocketStream(const SocketStream &) = delete;
  SocketStream &operator=(const SocketStream &) = delete;

  HttpsStatus write_all(std::string_view bytes, const Deadline &deadline) override;
  HttpsResult<std::size_t> read_some(char *buf, std::size_t len, const Deadline &deadline) override;

 private:
  explicit SocketStream(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velvona::detail
