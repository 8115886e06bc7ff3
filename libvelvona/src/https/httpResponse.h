#pragma once

// Reading one HTTP/1.x answer from a ByteStream: the header section (interim
// 1xx answers skipped) and then the body, framed by Content-Length, by
// chunks, or by the end of the connection. Every request asks for
// "Connection: close", so nothing after the body is read.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byteStream.h"

namespace velvona::detail {

struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case, in order

  // The first field of that (lower-case) name, or nullptr.
  const std::string *field(std::string_view name) const;
};

class ResponseReader {
 public:
  explicit ResponseReader(ByteStream &stream) : stream_(stream) {}

  HttpsResult<ResponseHead> read_head(const Deadline &deadline);
  // The body of `head`'s answer; BodyTooLarge past kMaxHttpsBody bytes.
  HttpsResult<std::string> read_body(const ResponseHead &head, const Deadline &deadline);
  // Bytes read beyond what has been consumed.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  // Reads more into buf_: false at the end of the stream.
  HttpsResult<bool> fill(const Deadline &deadline);
  // One line without its line end, at most `max` bytes; `eof` says what an
  // end of the stream before the line end means.
  HttpsResult<std::string> line(std::size_t max, const Deadline &deadline, HttpsFailure eof);
  HttpsResult<std::string> read_chunked(const Deadline &deadline);
  HttpsResult<std::string> read_counted(std::size_t length, const Deadline &deadline);
  HttpsResult<std::string> read_to_close(const Deadline &deadline);

  ByteStream &stream_;
  std::string buf_;
  std::size_t pos_ = 0;  // first byte of buf_ not consumed
};

}  // namespace velvona::detail
