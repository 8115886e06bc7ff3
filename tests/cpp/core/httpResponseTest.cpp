// Reading an HTTP answer: each case is fed whole, a byte at a time and
// split at every offset, since a peer's writes reach us in any pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "https/byteStream.h"
#include "https/httpResponse.h"

namespace velvona::detail {
namespace {

// The peer's bytes in pieces: up to `split`, then the rest, at most
// `most` bytes a read; then the end of the stream, or a time-out when
// `stalls`.
class Pieces final : public ByteStream {
 public:
  // With the default `most`, only `len` and `split` bound a read. `split` must not exceed the size
  // of `bytes`, or a read would run past the end of the string.
  Pieces(std::string bytes, std::size_t split, bool stalls = false, std::size_t most = SIZE_MAX)
      : bytes_(std::move(bytes)), split_(split), most_(most), stalls_(stalls) {}
  // Writes succeed and are dropped, since only the reading side matters here.
  HttpsStatus write_all(std::string_view, const Deadline &) override { return std::monostate{}; }
  HttpsResult<std::size_t> read_some(char *buf, std::size_t len, const Deadline &) override {
    // `at_` stays put from here on, so every later read gives the same end, or the same time-out,
    // however often the reader asks again.
    if (at_ == bytes_.size()) {
      if (stalls_) return https_failure(HttpsFailureKind::Timeout);
      return std::size_t{0};
    }
    // No read crosses `split_`: five bytes split at 2 come as 2, then 3, then the end. A split of
    // 0 or of the full size leaves one piece.
    const std::size_t end = at_ < split_ ? split_ : bytes_.size();
    // While bytes remain this is at least 1 for a nonzero `len` and `most_`. That matters because
    // a count of 0 means the end of the stream.
    const std::size_t n = std::min({len, end - at_, most_});
    std::copy_n(bytes_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t split_, most_, at_ = 0;
  bool stalls_;
};

// What one answer came to, in a form that compares in one step. `status` stays 0 when the head
// itself failed, and keeps the value read when only the body did.
struct Read {
  int status = 0;
  std::string body;
  std::string error;  // empty when the body was read
  bool operator==(const Read &) const = default;
};

// GoogleTest prints a mismatch through this. The body is cut to 40 bytes with its full size beside
// it, as some cases carry a mebibyte.
std::ostream &operator<<(std::ostream &os, const Read &r) {
  return os << "{" << r.status << ", \"" << r.body.substr(0, 40) << "\" (" << r.body.size() << " bytes), \""
            << r.error << "\"}";
}

// Runs the reader in the order it needs, head before body, because the head decides how the body
// is framed. One five-second deadline covers both steps.
Read read_answer(ByteStream &s) {
  Deadline d(std::chrono::seconds(5));
  ResponseReader reader(s);
  Read out;
  auto head = reader.read_head(d);
  if (!head) {
    out.error = head.error().text();
    return out;
  }
  out.status = head->status;
  auto body = reader.read_body(*head, d);
  if (body) out.body = *body; else out.error = body.error().text();
  return out;
}

// Every split of `bytes`, and a byte at a time, gives `want`.
void expect_at_every_split(const std::string &bytes, const Read &want, const char *name) {
  // `<=` takes in the split after the last byte. The ASSERT leaves only this helper at the first
  // bad split, so the caller's table still goes on to its next case.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    Pieces p(bytes, split);
    ASSERT_EQ(read_answer(p), want) << name << ", split at " << split;
  }
  Pieces bytewise(bytes, 0, false, 1);
  EXPECT_EQ(read_answer(bytewise), want) << name << ", a byte at a time";
}

TEST(HttpResponse, ReadsEveryBodyFraming) {
  struct Case {
    const char *name;
    std::string bytes;
    Read want;
  };
  // Errors in the head expect status 0, errors in the body keep the 200. Bytes after a complete
  // body are left out of it, as with "TRAILING". Chunk sizes are hexadecimal: E covers the 14
  // bytes of " in", two line ends and "chunks.", so the three chunks add up to 4 + 5 + 14 = 23
  // bytes.
  const Case cases[] = {
      {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloTRAILING", {200, "hello", ""}},
      {"bare line ends", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", {200, "hi", ""}},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n",
       {200, "Wikipedia in\r\n\r\nchunks.", ""}},
      {"chunked over Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {200, "abc", ""}},
      {"to the end", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the close", {200, "until the close", ""}},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnah",
       {404, "nah", ""}},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", {204, "", ""}},
      {"no reason phrase", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", {500, "", ""}},
      {"folded field", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 1\r\n\r\nx", {200, "x", ""}},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\nContent-Length: 1\r\n\r\nx",
       {200, "x", ""}},
      {"nothing", "", {0, "", "Failure when receiving data from the peer: the server closed the connection without an answer"}},
      {"cut head", "HTTP/1.1 200 OK\r\nContent-Le",
       {0, "", "Invalid HTTP response: the connection closed inside the header section"}},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", {0, "", "Invalid HTTP response: status line \"SSH-2.0-OpenSSH\""}},
      {"bad status", "HTTP/1.1 20x OK\r\n\r\n", {0, "", "Invalid HTTP response: status line \"HTTP/1.1 20x OK\""}},
      {"bad field", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
       {0, "", "Invalid HTTP response: header line \"No colon here\""}},
      {"space before colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx",
       {0, "", "Invalid HTTP response: header line \"Content-Length : 1\""}},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       {0, "", "Invalid HTTP response: a switch of protocols that was not asked for"}},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {200, "", "Incomplete response body: the connection closed after 3 of 10 bytes"}},
      {"lengths differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
       {200, "", "Invalid HTTP response: Content-Length values differ"}},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       {200, "", "Invalid HTTP response: Content-Length \"-1\""}},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {200, "", "Invalid HTTP response: unsupported transfer coding \"gzip, chunked\""}},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       {200, "", "Incomplete response body: the connection closed inside a chunk"}},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       {200, "", "Incomplete response body: the connection closed before the last chunk"}},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {200, "", "Invalid HTTP response: chunk size \"zz\""}},
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       {200, "", "Invalid HTTP response: chunk size \"ffffffffffffffffff\""}},
      {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n",
       {200, "", "Invalid HTTP response: chunk data longer than its size"}},
  };
  for (const Case &c : cases) expect_at_every_split(c.bytes, c.want, c.name);
}

TEST(HttpResponse, CapsTheBodyAtOneMebibyte) {
  // The table below spells the limit out as 1048576 and 1048577, so a change of `kMaxHttpsBody`
  // has to be carried into those strings too.
  const std::string exact(kMaxHttpsBody, 'x'), over(kMaxHttpsBody + 1, 'x');
  const std::string too_large = "response body larger than 1048576 bytes";
  auto chunked = [](const std::string &body) {
    // In two chunks, so that only their sum is over the cap.
    const std::size_t half = body.size() / 2;
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%zx", half);
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(sizes) + "\r\n" +
                      body.substr(0, half) + "\r\n";
    // The second chunk takes the odd byte. For `over`, 1048577 bytes become 524288 (80000 in hex)
    // and 524289 (80001), each well under the cap.
    std::snprintf(sizes, sizeof sizes, "%zx", body.size() - half);
    return out + sizes + "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char *name;
    std::string bytes;
    Read want;
  };
  // "length, over" sends no body at all, so the refusal has to come from the header alone; reading
  // on would report an incomplete body instead. The 23-digit length fits no 64-bit integer, yet
  // must count as too large and not as malformed.
  const Case cases[] = {
      {"length, exact", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + exact, {200, exact, ""}},
      {"length, over", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", {200, "", too_large}},
      {"length past any count", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       {200, "", too_large}},
      {"chunked, exact", chunked(exact), {200, exact, ""}},
      {"chunked, over", chunked(over), {200, "", too_large}},
      {"to the end, exact", "HTTP/1.0 200 OK\r\n\r\n" + exact, {200, exact, ""}},
      {"to the end, over", "HTTP/1.0 200 OK\r\n\r\n" + over, {200, "", too_large}},
  };
  for (const Case &c : cases) {
    // One split has to do here: trying each offset of a mebibyte would mean about a million passes
    // over it.
    Pieces p(c.bytes, c.bytes.size() / 3);
    EXPECT_EQ(read_answer(p), c.want) << c.name;
  }
  // A header section that never ends is refused too, not buffered.
  Pieces endless("HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), 0);
  // The 70000 bytes hold no line end, so this meets the limit on a single line.
  EXPECT_EQ(read_answer(endless).error, "Invalid HTTP response: a line longer than 65536 bytes");
  std::string many = "HTTP/1.1 200 OK\r\n";
  while (many.size() < 70000) many += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  // Each filler line is only 52 bytes and the blank line does end the section, so nothing but the
  // total can be at fault.
  Pieces fields(many + "\r\n", 0);
  EXPECT_EQ(read_answer(fields).error, "Invalid HTTP response: header section larger than 65536 bytes");
}

TEST(HttpResponse, AnAnswerCutAnywhereIsNeverTakenWhole) {
  const std::string framed[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
  };
  for (const std::string &whole : framed) {
    // `cut` stops short of the full size, so each prefix lacks at least one byte. In the chunked
    // answer even a cut within the final line ends must fail, though all 11 bytes of data have
    // arrived by then.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      Pieces p(whole.substr(0, cut), cut / 2);
      const Read got = read_answer(p);
      EXPECT_FALSE(got.error.empty()) << "cut at " << cut << " of " << whole;
    }
    // The uncut answer has to succeed, which shows that the errors above come from the cut and not
    // from the text itself.
    Pieces p(whole, 0);
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(read_answer(p), (Read{200, "hello world", ""}));
  }
}

TEST(HttpResponse, PassesATimeOutOfTheStreamOn) {
  // The last case is the delicate one: had the stream ended, "abc" would be a complete body. A
  // time-out must not be mistaken for that end.
  const std::pair<const char *, std::string> cases[] = {
      {"in the head", "HTTP/1.1 200 OK\r\n"},
      {"in a counted body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"},
      {"in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"in a body to the end", "HTTP/1.0 200 OK\r\n\r\nabc"},
  };
  for (const auto &[name, bytes] : cases) {
    Pieces p(bytes, 0, /*stalls=*/true);
    EXPECT_EQ(read_answer(p).error, "Timeout was reached") << name;
  }
}

}  // namespace
}  // namespace velvona::detail
