// Socket wrappers. Linux has no SO_NOSIGPIPE: every write on these sockets
// goes through sendmsg() with MSG_NOSIGNAL, and contexts set SIGPIPE to be
// ignored process-wide as well, so a closed peer is an error, never a
// signal.
#include "mqClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// These functions cover the life of a TCP descriptor and the conversion of its addresses to text.
// On the connecting side createSocket yields a non-blocking descriptor, connectSocket starts the
// connect, and getConnectResult collects the outcome once the descriptor is writable; on the other
// side listenSocket is followed by acceptSocket. writeVector and readSocket then move bytes and
// report progress through an in/out length, so "nothing possible right now" is a success with no
// progress and not an error. A descriptor is closed here only when creating or accepting it fails;
// otherwise closing it is left to the caller. The shared state is small: a call counter, a cap on
// vectors per call, and a per-thread flag that lets one read wait.
std::atomic<int> _mqClient_writeVectorCalls_g{0};
thread_local bool _mqClient_readMayWait_t = false;

namespace {

// Linux refuses a sendmsg() with more than 1024 vectors, so the default is the largest usable
// value. It is a plain int without a lock: change it only while no other thread is inside
// writeVector.
int maxVectorsPerCall_g = 1024;

const char *errText(int e, char *buf, size_t size) { return _mqClient_osErrorText(e, buf, size); }

}  // namespace

// Zero or a negative value restores the default. Without that a cap of 0 would make writeVector
// send empty chunks and never advance.
void _mqClient_setWriteVectorChunk(int maxVectors) { maxVectorsPerCall_g = maxVectors > 0 ? maxVectors : 1024; }

const char *_mqClient_tcpText(void) { return "TCP"; }

int _mqClient_sockAddr_getFamily(const struct sockaddr_storage *sa) { return sa->ss_family; }

// The port comes back in network byte order, so callers apply ntohs(). Port 8080 (0x1F90) reads as
// 36895 (0x901F) on a little-endian machine until it is converted. Any family other than AF_INET6
// is read with the IPv4 layout.
uint16_t _mqClient_sockAddr_getPort(const struct sockaddr_storage *sa) {
  if (sa->ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port;
  return reinterpret_cast<const sockaddr_in *>(sa)->sin_port;
}

// The default is the reverse of the port accessors: whatever is not AF_INET gets the IPv6 length.
// On Linux that is 16 bytes for IPv4 and 28 for the rest.
socklen_t _mqClient_sockAddr_getLen(const struct sockaddr_storage *sa) {
  return sa->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

sa_family_t *_mqClient_sockAddr_familyPtr(struct sockaddr_storage *sa) { return &sa->ss_family; }

// Points into the caller's storage, so the value written through it must already be in network
// byte order. Set the family first, because it selects the layout.
uint16_t *_mqClient_sockAddr_portPtr(struct sockaddr_storage *sa) {
  if (sa->ss_family == AF_INET6) return &reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port;
  return &reinterpret_cast<sockaddr_in *>(sa)->sin_port;
}

// Replaces only the address with the wildcard one. The family must be set beforehand, and the
// family and port stay as they are.
void _mqClient_sockAddr_setAny(struct sockaddr_storage *sa) {
  if (sa->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in *>(sa)->sin_addr.s_addr = htonl(INADDR_ANY);
  else
    reinterpret_cast<sockaddr_in6 *>(sa)->sin6_addr = in6addr_any;
}

// Reads a full sockaddr_storage from sa, so sa must not point at a shorter sockaddr_in. The other
// fields of the record, its port field included, are not updated to match.
void _mqClient_copyHostAddr(_mqClient_hostAddr_t *rec, const struct sockaddr_storage *sa) {
  memcpy(&rec->addr, sa, sizeof rec->addr);
}

// Reads the flags first and changes the one bit, since F_SETFL replaces the whole set and would
// drop the other status flags. The mode belongs to the open file, so duplicates of the descriptor
// see the change too.
int _mqClient_setNonBlocking(int fd, bool enable) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_setNonBlocking (fd %d, enable = %llu)", fd,
               (unsigned long long)enable);
  char t[256];
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "Could not get socket flags for fd %d, error = %s",
                       fd, errText(errno, t, sizeof t));
    return -1;
  }
  flags = enable ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "Could not set socket flags for fd %d, error = %s",
                       fd, errText(errno, t, sizeof t));
    return -1;
  }
  return 0;
}

// Returns a non-blocking descriptor owned by the caller, or -1 with the error set. The kind is
// only checked for range; every accepted kind gets the same stream socket. Each failure after
// socket() closes the descriptor before returning, so a new step added here has to do the same.
int _mqClient_createSocket(uint32_t kind, int family, const _mqClient_hostAddr_t *bind_p, bool doBind) {
  char t[256];
  if (kind < 1 || kind > 4) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR, "Unknown protocol type %d", (int)kind);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Creating socket for family %d", family);
  // SOCK_CLOEXEC sets the flag in the same step as the creation. A separate fcntl() would leave a
  // gap in which another thread's fork and exec could inherit the socket.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    _mqClient_logOsError(errno, "Could not create socket, error = %s");
    return -1;
  }
  // Done before the descriptor is handed out, so that connectSocket returns at once with "in
  // progress" instead of holding the calling thread for the length of the TCP handshake.
  if (_mqClient_setNonBlocking(fd, true) != 0) {
    close(fd);
    return -1;
  }
  // With no local address asked for, the socket stays unbound and the kernel picks the address and
  // port at connect time. The next line gives the same result for a caller that wants a bind but
  // passes no record.
  if (!doBind && (bind_p == nullptr || bind_p->addr.ss_family == 0)) return fd;
  if (bind_p == nullptr) return fd;
  if (bind_p->addr.ss_family == AF_INET6) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Setting IPV6_V6ONLY on fd %d to %s", fd, "FALSE");
    // With the option off, an IPv6 socket also carries IPv4 peers, which show up as mapped
    // addresses such as ::ffff:10.0.0.5. It has to be set before bind(), as Linux rejects the
    // change afterwards.
    int zero = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                         "Setting IPV6_V6ONLY socket option to %s on fd %d, error = %s", "FALSE", fd,
                         errText(errno, t, sizeof t));
      close(fd);
      return -1;
    }
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Setting SO_REUSEADDR socket option on fd %d", fd);
  // Also needed before bind(): it lets a listener take its port again while connections of an
  // earlier run are still in TIME_WAIT.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Setting SO_REUSEADDR socket option on fd %d, error = %s", fd, errText(errno, t, sizeof t));
    close(fd);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Bind socket to port %d", (int)ntohs(_mqClient_sockAddr_getPort(&bind_p->addr)));
  if (bind(fd, reinterpret_cast<const sockaddr *>(&bind_p->addr), _mqClient_sockAddr_getLen(&bind_p->addr)) != 0) {
    // Saved first because errno both selects the subcode and supplies the text, and calls made in
    // between could overwrite it.
    int e = errno;
    MQCLIENT_SET_ERROR(e == EINVAL ? MQCLIENT_SUBCODE_COMMUNICATION_ERROR : MQCLIENT_SUBCODE_OS_ERROR,
                       MQCLIENT_LOG_NOTICE, "Could not bind to socket, error = %s", errText(e, t, sizeof t));
    close(fd);
    return -1;
  }
  return fd;
}

// Returns 0 when connected at once, 2 when the handshake is under way, 3 for EBUSY or EAGAIN, and
// -1 for any other failure. The descriptor stays open in all four cases, so the caller closes it
// after a failure.
int _mqClient_connectSocket(int fd, const _mqClient_hostAddr_t *peer_p) {
  char t[256];
  if (connect(fd, reinterpret_cast<const sockaddr *>(&peer_p->addr), _mqClient_sockAddr_getLen(&peer_p->addr)) == 0)
    return 0;
  int e = errno;
  // The usual answer on a non-blocking socket, so no error is set. The caller waits for
  // writability and then asks getConnectResult.
  if (e == EINPROGRESS) return 2;
  if (e == EBUSY || e == EAGAIN) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "TCP connection failure for fd %d, error = %s", fd, errText(e, t, sizeof t));
    return 3;
  }
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE,
                     "TCP connection failure for fd %d, error = %s", fd, errText(e, t, sizeof t));
  return -1;
}

// Returns 0 for success, a positive errno value for a failed connect (111, ECONNREFUSED, on Linux
// when the peer refuses), or -1 when the option cannot be read. Reading SO_ERROR also clears it,
// so a second call would report 0. It is 0 during the handshake as well, so call this only after
// the descriptor has become writable.
int _mqClient_getConnectResult(int fd) {
  char t[256];
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Failed to get SO_ERROR socket option on fd %d, error = %s", fd,
                 errText(errno, t, sizeof t));
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_NOTICE, "TCP connection failure for fd %d", fd);
    return -1;
  }
  if (err != 0)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                       "TCP connection failure for fd %d, error = %s", fd, errText(err, t, sizeof t));
  return err;
}

// The socket should already be bound, or the kernel listens on a port of its own choice. The
// backlog of 10 limits connections that are complete but not yet accepted, not the number of
// clients.
int _mqClient_listenSocket(int fd) {
  if (listen(fd, 10) != 0) {
    _mqClient_logOsError(errno, "Could not listen on socket, error = %s");
    return -1;
  }
  return 0;
}

// On success the peer record owns one heap string, reached through both entryText_p and host_p, so
// it must be freed once. On failure the record is zeroed and the descriptor output is -1, so
// nothing is left to release. On Linux the new socket does not inherit the listener's non-blocking
// mode; readSocket and writeVector ask for it per call instead.
int _mqClient_acceptSocket(int listenFd, int *newFd_p, _mqClient_hostAddr_t *peer_p) {
  peer_p->kind = _MQCLIENT_TRANSPORT_KIND_TCP;
  socklen_t len = sizeof peer_p->addr;
  int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&peer_p->addr), &len, SOCK_CLOEXEC);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_acceptSocket(listenFd = %d, newFd = %d)", listenFd, fd);
  if (fd < 0) {
    _mqClient_logOsError(errno, "Could not accept on socket, error = %s");
    memset(peer_p, 0, sizeof *peer_p);
    *newFd_p = -1;
    return -1;
  }
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST formats the address without asking a name server, so accepting a client does
  // not wait on a resolver.
  getnameinfo(reinterpret_cast<sockaddr *>(&peer_p->addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  // Enough for the 9-character prefix, the longest plain IPv6 text of 45 characters and the
  // terminator, 55 bytes in all.
  char text[64];
  _mqClient_formatCut(text, sizeof text, "client - %s", host);
  char *copy = strdup(text);
  if (copy == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for host string after accept on socket");
    memset(peer_p, 0, sizeof *peer_p);
    close(fd);
    *newFd_p = -1;
    return -1;
  }
  peer_p->entryText_p = copy;
  peer_p->host_p = copy;
  peer_p->hostLen = (uint32_t)strlen(copy);
  *newFd_p = fd;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_acceptSocket(fd = %d, remote Host '%s')", fd, copy);
  return 0;
}

// Turns off Nagle's algorithm, which would otherwise hold back a small message while earlier data
// is still unacknowledged.
int _mqClient_setTcpNoDelay(int fd) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Enabling TCP_NODELAY on fd %d", fd);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    char t[256];
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Setting TCP_NODELAY socket option to 1 on fd %d, error = %s", fd, errText(errno, t, sizeof t));
    return -1;
  }
  return 0;
}

// Leaves the descriptor alone and reports failure on every call, so a caller that treats the
// option as optional has to ignore the -1 itself.
int _mqClient_setTpfNoSweep(int fd) {
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                     "Setting TPF_NOSWEEP socket option is not supported on this platform.");
  return -1;
}

// The size is a request. Linux doubles the value it is given and limits it by a system setting, so
// asking for 65536 can read back as 131072; the value is read again at the end so that the log
// shows what is in force.
int _mqClient_setSendBufSize(int fd, int size) {
  char t[256];
  int cur = 0;
  socklen_t len = sizeof cur;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cur, &len);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Changing SO_SNDBUF socket option from %d to %d on fd %d", cur, size, fd);
  if (cur == size) return 0;
  // A failed change is remembered rather than returned at once, so the size still in effect is
  // logged as well. setRcvBufSize returns immediately in the same situation.
  int result = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR, "SO_SNDBUF socket option to %d on fd %d, error = %s",
                       size, fd, errText(errno, t, sizeof t));
    result = -1;
  }
  // getsockopt() overwrites the length with the size it stored, so it is reset before the second
  // call.
  len = sizeof cur;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cur, &len) == 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SO_SNDBUF socket option set to %d on fd %d", cur, fd);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Failed to get SO_SNDBUF socket option on fd %d, error = %s", fd,
                 errText(errno, t, sizeof t));
  return result;
}

// Works like setSendBufSize, with the same doubling by Linux. Only a failed setsockopt() makes it
// return -1; a failure to read the size back is logged and nothing more.
int _mqClient_setRcvBufSize(int fd, int size) {
  char t[256];
  int cur = 0;
  socklen_t len = sizeof cur;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cur, &len);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Setting SO_RCVBUF socket option to %d from %d on fd %d", size, cur, fd);
  if (cur == size) return 0;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                       "Setting SO_RCVBUF socket option to %d on fd %d, error = %s", size, fd, errText(errno, t, sizeof t));
    return -1;
  }
  len = sizeof cur;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cur, &len) == 0)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SO_RCVBUF socket option set to %d on fd %d", cur, fd);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Failed to get SO_RCVBUF socket option on fd %d, error = %s", fd,
                 errText(errno, t, sizeof t));
  return 0;
}

// On entry *toWrite_p is the number of bytes to send, on a return of 0 the number still unsent.
// With three vectors of 100 bytes and a socket that takes 150, it goes from 300 to 150. The
// vectors are not adjusted, so the caller must skip the bytes already sent before calling again.
// On -1 the count is left as it was, even if earlier chunks went out.
int _mqClient_writeVector(_mqClient_socketRef_t *sock, struct iovec *vec, int count, uint32_t *toWrite_p) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_writeVector: vectorCount=%d, bytesToWrite=%d", count, (int)*toWrite_p);
  uint64_t written = 0;
  for (int start = 0; start < count;) {
    // Takes the next chunk under the cap: 2500 vectors at the default go out as 1024, 1024 and
    // 452.
    int n = count - start < maxVectorsPerCall_g ? count - start : maxVectorsPerCall_g;
    uint64_t chunk = 0;
    // The chunk's size is needed to recognise a partial send. Moving to the next chunk after one
    // would put later bytes on the stream ahead of the missing ones.
    for (int i = 0; i < n; ++i) chunk += vec[start + i].iov_len;
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = vec + start;
    mh.msg_iovlen = (size_t)n;
    ssize_t rc;
    // A signal before any byte was taken is no failure, so the call is repeated. The counter
    // includes these repeats.
    do {
      ++_mqClient_writeVectorCalls_g;
      rc = sendmsg(sock->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (rc < 0 && errno == EINTR);
    // A full socket ends the loop without an error, and what earlier chunks sent is still
    // subtracted below.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (rc < 0) {
      char t[256];
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO,
                         "Could not vector write to socket %d, error = %s", sock->fd, errText(errno, t, sizeof t));
      return -1;
    }
    // Summed in 64 bits and compared before the subtraction, so a caller's count smaller than the
    // vectors' total ends at 0 instead of wrapping round.
    written += (uint64_t)rc;
    if ((uint64_t)rc < chunk) break;  // the socket is full: wait for writability
    start += n;
  }
  *toWrite_p = written >= *toWrite_p ? 0 : *toWrite_p - (uint32_t)written;
  return 0;
}

// Three outcomes: 0 with a length above zero means data, 0 with length zero means nothing has
// arrived yet, and -1 means the peer closed or the read failed. A short read is normal, as the
// stream keeps no message boundaries.
int _mqClient_readSocket(_mqClient_socketRef_t *sock, void *buf, uint32_t *len_p) {
  // The wanted size is taken before the output is zeroed, so every path that delivers no data
  // reports a length of 0.
  uint32_t want = *len_p;
  *len_p = 0;
  // Must be caught here: recv() with size 0 returns 0, which further down would be taken for a
  // closed connection.
  if (want == 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Read called on fd %d with 0 size", sock->fd);
    return 0;
  }
  // With no flags the file's own mode decides whether recv() waits. The permission is cleared
  // before the call, so it covers this read alone, while the repeat after a signal keeps the flags
  // already chosen.
  const int flags = _mqClient_readMayWait_t ? 0 : MSG_DONTWAIT;
  _mqClient_readMayWait_t = false;
  ssize_t n;
  do {
    n = recv(sock->fd, buf, want, flags);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *len_p = (uint32_t)n;
    return 0;
  }
  // Nothing yet, or a waiting read's time-out.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  // On a stream socket 0 bytes for a non-empty request is the peer's orderly shutdown. It is
  // reported as an error so that the caller stops reading.
  if (n == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, MQCLIENT_LOG_INFO, "Peer closed socket, fd %d, cannot read",
                       sock->fd);
    return -1;
  }
  char t[256];
  // The owning layer sets the level of this message and the name in it; without a name it reads
  // "TCP".
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_COMMUNICATION_ERROR, (mqClient_logLevel_t)sock->readErrorLogLevel,
                     "%s: Could not read from socket %d, error = %s", sock->layerName ? sock->layerName : "TCP",
                     sock->fd, errText(errno, t, sizeof t));
  return -1;
}

char *_mqClient_sockAddrStorage_getIpAddrAsString(const struct sockaddr_storage *sa, char *buf, size_t size) {
  if (buf == nullptr) return nullptr;
  bool v4 = sa->ss_family == AF_INET;
  char text[INET6_ADDRSTRLEN];
  const void *src = v4 ? (const void *)&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr
                       : (const void *)&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
  if (inet_ntop(v4 ? AF_INET : AF_INET6, src, text, sizeof text) == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_sockAddrStorage_getIpAddrAsString failed to convert address to string: famliy = "
                 "%d('%s'), len = '%d', storage_p = %p",
                 sa->ss_family, v4 ? "IPv4" : "IPv6", (int)size, (const void *)sa);
    return nullptr;
  }
  snprintf(buf, size, "%s", text);
  // The limit is the worst case for the family, 16 or 46 bytes, so the message can appear even
  // when this particular address fitted.
  size_t need = v4 ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN;
  if (size < need)
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG,
                 "_mqClient_sockAddrStorage_getIpAddrAsString given buffer dest_p = %p is not large enough for ip "
                 "address string('%s'), destLen = %d, storage_p = %p, family = %d('%s'), minimum length = '%d'",
                 (void *)buf, text, (int)size, (const void *)sa, sa->ss_family, v4 ? "IPv4" : "IPv6", (int)need);
  return buf;
}

// Passes on getnameinfo()'s result, which is 0 or an EAI_ code for gai_strerror(), not an errno
// value.
int _mqClient_getNameInfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                          socklen_t servlen, int flags) {
  return getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

int _mqClient_getSockNameAsIpPortString(int fd, const _mqClient_hostAddr_t *rec, char *buf, size_t size) {
  // With no room at all, the terminating store at the end would land in front of the buffer.
  if (size == 0) return -1;
  int result = 0;
  switch (rec->kind) {
    case _MQCLIENT_TRANSPORT_KIND_TCP:
    case _MQCLIENT_TRANSPORT_KIND_LISTEN:
    case _MQCLIENT_TRANSPORT_KIND_WEB: {
      struct sockaddr_storage local;
      socklen_t len = sizeof local;
      memset(&local, 0, sizeof local);
      if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        char t[256];
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Could not get socket name for fd, error = %s", errText(errno, t, sizeof t));
        buf[0] = '\0';
        result = -1;
        break;
      }
      if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Unsupported socket family '%d' could not get socket name for fd[%d]",
                     local.ss_family, fd);
        buf[0] = '\0';
        result = -1;
        break;
      }
      char ip[65];
      if (_mqClient_sockAddrStorage_getIpAddrAsString(&local, ip, sizeof ip) == nullptr) {
        MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Could not get socket name for fd[%d]", fd);
        break;
      }
      const char *what = rec->kind == _MQCLIENT_TRANSPORT_KIND_LISTEN ? "listen" : "IP";
      // IPv6 text contains colons itself, so brackets set the port apart.
      snprintf(buf, size, local.ss_family == AF_INET ? "%s %s:%d" : "%s [%s]:%d", what, ip,
               (int)ntohs(_mqClient_sockAddr_getPort(&local)));
      break;
    }
    case _MQCLIENT_TRANSPORT_KIND_SHM:
      snprintf(buf, size, "shm:");
      break;
    default:
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Bad transport protocol of %d in _mqClient_getSockNameAsIpPortString", (int)rec->kind);
      buf[0] = '\0';
      result = -1;
  }
  buf[size - 1] = '\0';
  return result;
}

int _mqClient_getSockAddrAsString(const _mqClient_hostAddr_t *rec, char *buf, size_t size, size_t *len_p) {
  char host[1025] = "", serv[32] = "";
  getnameinfo(reinterpret_cast<const sockaddr *>(&rec->addr), _mqClient_sockAddr_getLen(&rec->addr), host,
              sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  const char *hostText = rec->host_p ? rec->host_p : "";
  bool v6 = rec->addr.ss_family == AF_INET6;
  int n;
  switch (rec->kind) {
    case _MQCLIENT_TRANSPORT_KIND_SHM:
      n = snprintf(buf, size, "shared memory");
      break;
    case _MQCLIENT_TRANSPORT_KIND_LISTEN:
      n = snprintf(buf, size, v6 ? "listen '%s'  [%s]:%s" : "listen '%s'  %s:%s", hostText, host, serv);
      break;
    case _MQCLIENT_TRANSPORT_KIND_TCP:
    case _MQCLIENT_TRANSPORT_KIND_WEB:
      n = snprintf(buf, size, v6 ? "hostname '%s' IP [%s]:%s" : "hostname '%s' IP %s:%s", hostText, host, serv);
      break;
    default:
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                         "Bad transport protocol of %d in _mqClient_getSockAddrAsString", (int)rec->kind);
      if (size > 0) buf[0] = '\0';
      if (len_p) *len_p = 0;
      return -1;
  }
  // snprintf() returns the length the full text would have had. For a 35-character text in a
  // 20-byte buffer that is 35, so the length is brought down to the 19 characters stored.
  if (len_p) *len_p = n < 0 ? 0 : ((size_t)n >= size ? size - 1 : (size_t)n);
  return 0;
}
