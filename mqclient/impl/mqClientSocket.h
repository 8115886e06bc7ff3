// Socket wrappers, address records and host-entry parsing.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "mqClientInt.h"

enum _mqClient_transportKind : uint32_t {
  _MQCLIENT_TRANSPORT_KIND_TCP = 1,
  _MQCLIENT_TRANSPORT_KIND_SHM = 2,
  _MQCLIENT_TRANSPORT_KIND_LISTEN = 3,
  _MQCLIENT_TRANSPORT_KIND_WEB = 4,
};

typedef struct _mqClient_addrList {
  struct sockaddr_storage *addrs_p;
  uint32_t count;
} _mqClient_addrList_t;

// One connection end. host_p and path_p point into entryText_p, which the
// record does not own (except after accept, see _mqClient_acceptSocket).
typedef struct _mqClient_hostAddr {
  uint32_t kind;
  const char *entryText_p;
  const char *host_p;
  uint32_t hostLen;
  uint32_t tailLen;
  const char *path_p;
  int32_t port;
  uint8_t compressed;
  uint8_t tls;
  uint8_t web;
  uint8_t socks5Proxy;
  uint8_t httpProxy;
  struct sockaddr_storage addr;
} _mqClient_hostAddr_t;

// What the socket calls need of the TCP layer that owns the descriptor.
typedef struct _mqClient_socketRef {
  int fd;
  int32_t readErrorLogLevel;
  const char *layerName;
} _mqClient_socketRef_t;

int _mqClient_createSocket(uint32_t kind, int family, const _mqClient_hostAddr_t *bind_p, bool doBind);
int _mqClient_connectSocket(int fd, const _mqClient_hostAddr_t *peer_p);
int _mqClient_getConnectResult(int fd);
int _mqClient_listenSocket(int fd);
int _mqClient_acceptSocket(int listenFd, int *newFd_p, _mqClient_hostAddr_t *peer_p);
// The user that owns the other end of the connection on fd, when that end
// is a socket of this machine: 0 with *uid_p set, -1 when the kernel's
// tables do not show it (a peer elsewhere, or in another network
// namespace), -2 when the peer's end is no longer established (its owner
// closed it, and what the tables show of it belongs to no one).
int _mqClient_localPeerUid(int fd, uid_t *uid_p);
int _mqClient_setNonBlocking(int fd, bool enable);
int _mqClient_setTcpNoDelay(int fd);
int _mqClient_setSendBufSize(int fd, int size);
int _mqClient_setRcvBufSize(int fd, int size);
int _mqClient_setTpfNoSweep(int fd);
int _mqClient_writeVector(_mqClient_socketRef_t *sock, struct iovec *vec, int count, uint32_t *toWrite_p);
int _mqClient_readSocket(_mqClient_socketRef_t *sock, void *buf, uint32_t *len_p);
// Whether the calling thread's next socket read may wait for bytes, up to
// the socket's receive time-out: set by a requester that reads a session's
// socket in the context thread's place, whose file is then blocking
// (mqClientSessionLead.cpp). The read clears it. Every other read and every
// write passes MSG_DONTWAIT, so that the file's mode changes nothing for
// them.
extern thread_local bool _mqClient_readMayWait_t;
int _mqClient_getSockNameAsIpPortString(int fd, const _mqClient_hostAddr_t *rec, char *buf, size_t size);
int _mqClient_getSockAddrAsString(const _mqClient_hostAddr_t *rec, char *buf, size_t size, size_t *len_p);
char *_mqClient_sockAddrStorage_getIpAddrAsString(const struct sockaddr_storage *sa, char *buf, size_t size);
int _mqClient_getNameInfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                          char *serv, socklen_t servlen, int flags);
int _mqClient_sockAddr_getFamily(const struct sockaddr_storage *sa);
uint16_t _mqClient_sockAddr_getPort(const struct sockaddr_storage *sa);
socklen_t _mqClient_sockAddr_getLen(const struct sockaddr_storage *sa);
sa_family_t *_mqClient_sockAddr_familyPtr(struct sockaddr_storage *sa);
uint16_t *_mqClient_sockAddr_portPtr(struct sockaddr_storage *sa);
void _mqClient_sockAddr_setAny(struct sockaddr_storage *sa);
void _mqClient_copyHostAddr(_mqClient_hostAddr_t *rec, const struct sockaddr_storage *sa);
const char *_mqClient_tcpText(void);
// Test hook: caps the vectors per writev() call (1024 by default).
void _mqClient_setWriteVectorChunk(int maxVectors);
extern std::atomic<int> _mqClient_writeVectorCalls_g;  // writev() calls made, for tests

// ---- host entries ----
int _mqClient_parseHostString(const char *entry, _mqClient_hostAddr_t *rec, bool resolve);
const char *_mqClient_stripHostSuffix(const char *entry);
// Session-side settings the default port depends on.
typedef struct _mqClient_hostEntryProps {
  bool validateHost;       // SESSION_VALIDATE_HOST is not "NONE"
  int32_t compressionLevel;
  int32_t sessionPort;     // SESSION_PORT
} _mqClient_hostEntryProps_t;
// Parses rec->entryText_p and fixes the port; the port is returned too.
int _mqClient_parseHostEntry(const _mqClient_hostEntryProps_t *props, _mqClient_hostAddr_t *rec,
                             int32_t *currentPort_p);
int _mqClient_getAddrInfo(const char *host, _mqClient_addrList_t *list);
// The name a resolver is asked for: host without a port or path, an
// address in brackets without them (*family_p AF_INET6, else AF_UNSPEC).
std::string _mqClient_lookupName(const char *host, int *family_p);
void _mqClient_fillAddrList(_mqClient_addrList_t *list, const struct addrinfo *results);
void _mqClient_addrList_free(_mqClient_addrList_t *list);

// ---- helpers for the transports ----
int _mqClient_pton(int family, const char *text, void *buf, size_t size);
struct ares_addrinfo;
void _mqClient_copyAresAddrList(_mqClient_addrList_t *list, const struct ares_addrinfo *result);
struct __dirstream;
typedef struct __dirstream _mqClient_dir_t;
char *_mqClient_dirFindFirst(char *path, size_t maxNameLen, size_t dirPathLen, _mqClient_dir_t **dir_pp);
char *_mqClient_dirFindNext(char *path, size_t maxNameLen, size_t dirPathLen, _mqClient_dir_t *dir);
void _mqClient_dirClose(_mqClient_dir_t *dir);
int _mqClient_fileAccess(const char *path);
