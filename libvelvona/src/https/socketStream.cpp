/*
 * Opens a TCP connection and moves bytes over it without blocking in connect, send or recv. Each
 * operation is tried first, and only when the kernel cannot go on does wait_ready() poll for what
 * is left of the deadline, after which it is tried again. connect() walks the addresses in order
 * and wraps the first connected descriptor in a SocketStream, which owns it from then on.
 */
#include "socketStream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velvona::detail {

namespace {

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

// Waits until `fd` is ready for `events`: true when ready, false when the
// deadline passed first; -1 with errno for a poll failure.
int wait_ready(int fd, short events, const Deadline &deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is computed anew in each round, so interruptions by signals do not extend the
    // wait.
    const int rc = ::poll(&p, 1, deadline.poll_ms());
    // Errors and hang-ups count as ready too; the caller's next socket call brings out the actual
    // error.
    if (rc > 0) return 1;
    if (rc == 0) {
      if (deadline.passed()) return 0;
      continue;  // poll rounds down; the deadline is a hair away
    }
    if (errno != EINTR) return -1;
  }
}

// One connection attempt: 0 and the socket in *out, or the errno of the
// failure (ETIMEDOUT when `deadline` passed).
int connect_one(const Address &a, const Deadline &deadline, int *out) {
  const int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&a.storage), a.length);
  int err = rc == 0 ? 0 : errno;
  // The usual result for a non-blocking socket: the handshake goes on in the background.
  if (err == EINPROGRESS) {
    const int ready = wait_ready(fd, POLLOUT, deadline);
    if (ready < 0) {
      err = errno;
    } else if (ready == 0) {
      err = ETIMEDOUT;
    } else {
      // Writable only means that the attempt is over. SO_ERROR tells how it ended, with 0 for a
      // connection.
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  // `err` was saved earlier because close() may overwrite errno.
  if (err != 0) {
    ::close(fd);
    return err;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // the request is one small write
  *out = fd;
  return 0;
}

}  // namespace

HttpsResult<std::unique_ptr<SocketStream>> SocketStream::connect(const std::vector<Address> &addresses,
                                                                 const std::string &peer, int port,
                                                                 const Deadline &deadline) {
  // Reported only if the list of addresses is empty.
  int err = ENOENT;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    const int left = static_cast<int>(addresses.size() - k);
    int fd = -1;
    // With three silent addresses and 12 seconds left, the attempts get 6, 3 and 3 seconds.
    err = connect_one(addresses[k], deadline.share(left > 1 ? 2 : 1), &fd);
    if (err == 0) return std::unique_ptr<SocketStream>(new SocketStream(fd));
    // This asks the whole deadline, not the share: an address that used up only its share lets the
    // loop go on to the next.
    if (deadline.passed()) return https_failure(HttpsFailureKind::Timeout);
  }
  return https_failure(HttpsFailureKind::Connect, "Failed to connect to " + peer + " port " +
                                                      std::to_string(port) + ": " + errno_text(err));
}

SocketStream::~SocketStream() { ::close(fd_); }

HttpsStatus SocketStream::write_all(std::string_view bytes, const Deadline &deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return https_failure(HttpsFailureKind::Send, errno_text(errno));
    }
    const int ready = wait_ready(fd_, POLLOUT, deadline);
    if (ready == 0) return https_failure(HttpsFailureKind::Timeout);
    if (ready < 0) return https_failure(HttpsFailureKind::Send, errno_text(errno));
  }
  return std::monostate{};
}

HttpsResult<std::size_t> SocketStream::read_some(char *buf, std::size_t len, const Deadline &deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    // 0 means the peer has ended the stream, so `len` must not be 0, which would look the same.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return https_failure(HttpsFailureKind::Recv, errno_text(errno));
    }
    const int ready = wait_ready(fd_, POLLIN, deadline);
    if (ready == 0) return https_failure(HttpsFailureKind::Timeout);
    if (ready < 0) return https_failure(HttpsFailureKind::Recv, errno_text(errno));
  }
}

}  // namespace velvona::detail
