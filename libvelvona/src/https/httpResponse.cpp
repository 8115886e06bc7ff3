/*
 * Turns the bytes of a stream into a status, a list of fields and a body. read_head() has to run
 * first, because read_body() continues at the byte where the header section ended and picks the
 * framing from the head it is given. Both share one buffer: fill() appends what the stream yields,
 * line() and the body readers move pos_ over what they consume, and bytes that arrived early wait
 * there for the next step. Malformed text ends as BadResponse, a counted or chunked body cut short
 * as Partial, and failures of the stream pass through unchanged.
 */
#include "httpResponse.h"

#include <cctype>
#include <optional>

#include "asciiText.h"
#include "velvona/quoted.h"

namespace velvona::detail {

namespace {

// An answer's header section is a few hundred bytes; a peer that sends far
// more is not a web server.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 4096;
// Both the size of one read and the length of consumed prefix at which fill() shifts the buffer.
constexpr std::size_t kReadSize = 16 * 1024;

HttpsFailure bad(std::string detail) { return https_failure(HttpsFailureKind::BadResponse, std::move(detail)); }
HttpsFailure partial(std::string detail) { return https_failure(HttpsFailureKind::Partial, std::move(detail)); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty name is refused, so a header line that starts with its colon fails. The cast is needed
// because isalnum is undefined for negative char values.
bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The comma-separated items of every field called `name`, trimmed.
std::vector<std::string> items(const ResponseHead &head, std::string_view name) {
  // Repeated fields and lists within one field come out alike: "a, b" in one field, or "a" and "b"
  // in two, both give two items. Empty items are dropped. `name` must be in lower case, as the
  // stored names are.
  std::vector<std::string> out;
  for (const auto &[n, v] : head.fields) {
    if (n != name) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// "HTTP/1.x NNN reason": the status, or -1.
int parse_status_line(std::string_view l) {
  // "HTTP/1.1 200" has exactly 12 characters, so the length test keeps the indexes up to 11 in
  // range.
  if (l.size() < 12 || l.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(l[7])) ||
      l[8] != ' ') {
    return -1;
  }
  int status = 0;
  for (std::size_t k = 9; k < 12; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(l[k]))) return -1;
    status = status * 10 + (l[k] - '0');
  }
  if (l.size() > 12 && l[12] != ' ') return -1;
  return status < 100 ? -1 : status;
}

// The body length that Content-Length gives; a length too long to count
// comes back as more than kMaxHttpsBody.
HttpsResult<std::optional<std::size_t>> content_length(const ResponseHead &head) {
  std::optional<std::size_t> length;
  for (const std::string &item : items(head, "content-length")) {
    std::size_t value = 0;
    for (char c : item) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad("Content-Length " + quoted(item));
      // Digits are no longer added once the value is past the limit, so it cannot overflow:
      // 99999999 stops at 9999999, which is still above 1048576 and gets refused in read_body().
      if (value <= kMaxHttpsBody) value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    // Equal repeated lengths are accepted; differing ones would leave the end of the body
    // ambiguous.
    if (length && *length != value) return bad("Content-Length values differ");
    length = value;
  }
  return length;
}

}  // namespace

// The pointer leads into `fields` and holds only while the head lives and its fields are not
// changed.
const std::string *ResponseHead::field(std::string_view name) const {
  for (const auto &[n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

HttpsResult<bool> ResponseReader::fill(const Deadline &deadline) {
  // A fully consumed buffer is simply reset. A partly consumed one is shifted only after 16 KiB,
  // so that not every short line moves the rest. Positions in buf_ held across this call must
  // therefore be relative to pos_.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kReadSize) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[kReadSize];
  auto n = stream_.read_some(tmp, sizeof tmp, deadline);
  if (!n) return n.error();
  if (*n == 0) return false;
  buf_.append(tmp, *n);
  return true;
}

HttpsResult<std::string> ResponseReader::line(std::size_t max, const Deadline &deadline, HttpsFailure eof) {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    const auto nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.size() > max) return bad("a line longer than " + std::to_string(max) + " bytes");
      return l;
    }
    // The next search starts behind these bytes instead of scanning them again. The count is
    // relative to pos_, so it survives a shift in fill().
    scanned = buf_.size() - pos_;
    if (scanned > max) return bad("a line longer than " + std::to_string(max) + " bytes");
    auto more = fill(deadline);
    if (!more) return more.error();
    if (!*more) return eof;
  }
}

HttpsResult<ResponseHead> ResponseReader::read_head(const Deadline &deadline) {
  for (;;) {
    // An end of the stream before any byte of an answer is a receive failure; once a byte is
    // there, line() reports the cut as a bad response instead.
    if (buffered() == 0) {
      auto more = fill(deadline);
      if (!more) return more.error();
      if (!*more) return https_failure(HttpsFailureKind::Recv, "the server closed the connection without an answer");
    }
    const HttpsFailure cut = bad("the connection closed inside the header section");
    auto first = line(kMaxHead, deadline, cut);
    if (!first) return first.error();
    ResponseHead head;
    head.status = parse_status_line(*first);
    if (head.status < 0) return bad("status line " + quoted(first->substr(0, 80)));
    std::size_t used = first->size();
    for (;;) {
      auto l = line(kMaxHead, deadline, cut);
      if (!l) return l.error();
      if (l->empty()) break;
      // The 2 stands for the line end that line() removed. The sum bounds the section as a whole,
      // where line() bounds only a single line.
      used += l->size() + 2;
      if (used > kMaxHead) return bad("header section larger than " + std::to_string(kMaxHead) + " bytes");
      if (l->front() == ' ' || l->front() == '\t') {  // a folded continuation of the field before
        if (head.fields.empty()) return bad("header line " + quoted(l->substr(0, 80)));
        head.fields.back().second += " " + std::string(trim(*l));
        continue;
      }
      const auto colon = l->find(':');
      // Without a colon this takes the whole line, which the next test refuses. A blank before the
      // colon fails there too, since is_token() admits none.
      const std::string_view name = std::string_view(*l).substr(0, colon);
      if (colon == std::string::npos || !is_token(name)) return bad("header line " + quoted(l->substr(0, 80)));
      head.fields.emplace_back(ascii_lower(name), std::string(trim(std::string_view(*l).substr(colon + 1))));
    }
    // This test must precede the one for 200: 101 would otherwise be skipped as an interim answer,
    // and the next protocol's bytes would be read as a status line.
    if (head.status == 101) return bad("a switch of protocols that was not asked for");
    if (head.status >= 200) return head;
    // 100 Continue and other interim answers: the real one follows.
  }
}

HttpsResult<std::string> ResponseReader::read_body(const ResponseHead &head, const Deadline &deadline) {
  // These statuses carry no body whatever their fields say, so waiting for a stated length could
  // only run into the deadline or the close.
  if (head.status == 204 || head.status == 304) return std::string();
  const std::vector<std::string> codings = items(head, "transfer-encoding");
  if (!codings.empty()) {
    if (codings.size() == 1 && ascii_lower(codings[0]) == "chunked") return read_chunked(deadline);
    std::string all;
    for (const std::string &c : codings) all += (all.empty() ? "" : ", ") + c;
    return bad("unsupported transfer coding " + quoted(all));
  }
  // Reached only without a transfer coding: a Content-Length beside "chunked" is not looked at.
  auto length = content_length(head);
  if (!length) return length.error();
  if (*length) {
    if (**length > kMaxHttpsBody) return https_failure(HttpsFailureKind::BodyTooLarge);
    return read_counted(**length, deadline);
  }
  return read_to_close(deadline);
}

HttpsResult<std::string> ResponseReader::read_counted(std::size_t length, const Deadline &deadline) {
  while (buffered() < length) {
    auto more = fill(deadline);
    if (!more) return more.error();
    if (!*more) {
      return partial("the connection closed after " + std::to_string(buffered()) + " of " +
                     std::to_string(length) + " bytes");
    }
  }
  std::string body = buf_.substr(pos_, length);
  pos_ += length;
  return body;
}

// Here the end of the stream is the regular end of the body, so a connection that closes early
// cannot be told from a complete answer.
HttpsResult<std::string> ResponseReader::read_to_close(const Deadline &deadline) {
  for (;;) {
    auto more = fill(deadline);
    if (!more) return more.error();
    if (buffered() > kMaxHttpsBody) return https_failure(HttpsFailureKind::BodyTooLarge);
    if (!*more) break;
  }
  std::string body = buf_.substr(pos_);
  pos_ = buf_.size();
  return body;
}

HttpsResult<std::string> ResponseReader::read_chunked(const Deadline &deadline) {
  std::string body;
  const HttpsFailure unfinished = partial("the connection closed before the last chunk");
  for (;;) {
    auto size_line = line(kMaxChunkLine, deadline, unfinished);
    if (!size_line) return size_line.error();
    const std::string_view digits = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    std::size_t size = 0;
    // A size of "1a;x=1" is cut to "1a" and gives 1 * 16 + 10 = 26. Longer digit strings may wrap
    // in the loop, but `ok` is already false then and the value goes unused.
    bool ok = !digits.empty() && digits.size() <= 15;  // 15 hex digits cannot overflow
    for (char c : digits) {
      const int v = std::isxdigit(static_cast<unsigned char>(c))
                        ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10)
                        : -1;
      if (v < 0) ok = false;
      size = size * 16 + static_cast<std::size_t>(v < 0 ? 0 : v);
    }
    if (!ok) return bad("chunk size " + quoted(size_line->substr(0, 80)));
    if (size == 0) break;
    // Checked before the data is awaited, so an oversized chunk is refused on its size line alone.
    if (body.size() + size > kMaxHttpsBody) return https_failure(HttpsFailureKind::BodyTooLarge);
    while (buffered() < size) {
      auto more = fill(deadline);
      if (!more) return more.error();
      if (!*more) return partial("the connection closed inside a chunk");
    }
    body.append(buf_, pos_, size);
    pos_ += size;
    // The line end after the data is not part of the size; anything but an empty line here means
    // that size and data disagree.
    auto end = line(kMaxChunkLine, deadline, partial("the connection closed inside a chunk"));
    if (!end) return end.error();
    if (!end->empty()) return bad("chunk data longer than its size");
  }
  // Trailer fields, if any, up to the empty line; none of them is used.
  for (std::size_t used = 0;;) {
    auto l = line(kMaxHead, deadline, unfinished);
    if (!l) return l.error();
    if (l->empty()) return body;
    used += l->size() + 2;
    if (used > kMaxHead) return bad("trailer section larger than " + std::to_string(kMaxHead) + " bytes");
  }
}

}  // namespace velvona::detail
