// Thin wrappers the transports use: directory scans for trust stores,
// readable-file checks, literal address conversion and copying a c-ares
// answer into an address list.
#include <ares.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "mqClientSocket.h"

namespace {

// Walks the open directory until a regular file turns up and returns path itself, rewritten in
// place with that name. The buffer needs room for dirPathLen + 1 + maxNameLen bytes: the
// separator, then a name whose length is below maxNameLen, then its terminator.
char *scan(char *path, size_t maxNameLen, size_t dirPathLen, DIR *dir, const char *who, const char *errWord) {
  struct dirent *de;
  while ((de = readdir(dir)) != nullptr) {
    size_t n = strlen(de->d_name);
    if (n >= maxNameLen) {
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s: ignore file %s as name too long", who, de->d_name);
      continue;
    }
    path[dirPathLen] = '/';
    memcpy(path + dirPathLen + 1, de->d_name, n + 1);
    struct stat st;
    if (stat(path, &st) != 0) {
      char text[256];
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "%s: can't access file %s: %s=%s", who, path, errWord,
                   _mqClient_osErrorText(errno, text, sizeof text));
      continue;
    }
    // stat follows symbolic links, so a link to a regular file counts, while directories,
    // including "." and "..", are passed over without a log line.
    if (S_ISREG(st.st_mode)) return path;
  }
  return nullptr;
}

}  // namespace

// On success the open handle passes to the caller, who continues with _mqClient_dirFindNext and
// ends with _mqClient_dirClose. On failure with both pointers given, the handle is set to null and
// nothing is left to close.
char *_mqClient_dirFindFirst(char *path, size_t maxNameLen, size_t dirPathLen, _mqClient_dir_t **dir_pp) {
  if (path == nullptr || dir_pp == nullptr) return nullptr;
  path[dirPathLen] = '\0';
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "_mqClient_dirFindFirst: can't open file %s.", path);
    *dir_pp = nullptr;
    return nullptr;
  }
  char *found = scan(path, maxNameLen, dirPathLen, dir, "_mqClient_dirFindFirst", "errno");
  if (found == nullptr) {
    closedir(dir);
    *dir_pp = nullptr;
    return nullptr;
  }
  *dir_pp = reinterpret_cast<_mqClient_dir_t *>(dir);
  return found;
}

char *_mqClient_dirFindNext(char *path, size_t maxNameLen, size_t dirPathLen, _mqClient_dir_t *dir) {
  if (path == nullptr || dir == nullptr) return nullptr;
  // Reaching the end returns null but leaves the directory open, so the caller still has to close
  // it.
  return scan(path, maxNameLen, dirPathLen, reinterpret_cast<DIR *>(dir), "_mqClient_dirFindNext", "err");
}

void _mqClient_dirClose(_mqClient_dir_t *dir) {
  if (dir != nullptr) closedir(reinterpret_cast<DIR *>(dir));
}

int _mqClient_fileAccess(const char *path) {
  if (path == nullptr) return 0;
  return access(path, R_OK) == 0 ? 1 : 0;
}

// Returns the number of bytes written, 4 or 16, and 0 for unusable input.
int _mqClient_pton(int family, const char *text, void *buf, size_t size) {
  if (text == nullptr || buf == nullptr) return 0;
  size_t need = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  const char *familyName = family == AF_INET ? "Ipv4" : family == AF_INET6 ? "Ipv6" : "Unknown";
  if (size < need) {
    MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG,
                     "_mqClient_pton target buffer to small for ip '%s', given buffer size '%d' required buffer "
                     "size '%d' for family '%s'",
                     text, (int)size, (int)need, familyName);
    return 0;
  }
  // INET6_ADDRSTRLEN counts the terminator, so text of up to 45 characters gets through.
  if (strlen(text) >= INET6_ADDRSTRLEN || need == 0) return 0;
  unsigned char tmp[16];
  int rc = inet_pton(family, text, tmp);
  if (rc == 1) {
    // Converting into tmp first keeps the caller's buffer untouched when the text does not parse.
    memcpy(buf, tmp, need);
    return (int)need;
  }
  MQCLIENT_LOG_APP(MQCLIENT_LOG_DEBUG,
                   "_mqClient_pton failed to write network address of ip '%s' to buffer size '%d', required "
                   "buffer size '%d' for family '%s', rc=%d%s",
                   text, (int)size, (int)need, familyName, rc, rc == 0 ? ", Reason: 'Not in presentation format'" : "");
  return rc;
}

// Replaces the old list. Only family and address are copied, so ports stay zero from calloc. An
// answer without nodes gives one zeroed entry, whereas nodes of other families alone give an empty
// list.
void _mqClient_copyAresAddrList(_mqClient_addrList_t *list, const struct ares_addrinfo *result) {
  uint32_t n = 0;
  for (const ares_addrinfo_node *a = result ? result->nodes : nullptr; a; a = a->ai_next) ++n;
  _mqClient_addrList_free(list);
  if (n == 0) {
    list->addrs_p = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
    list->count = list->addrs_p ? 1 : 0;
    return;
  }
  list->addrs_p = static_cast<sockaddr_storage *>(calloc(n, sizeof(sockaddr_storage)));
  if (list->addrs_p == nullptr) return;
  uint32_t filled = 0;
  for (const ares_addrinfo_node *a = result->nodes; a; a = a->ai_next) {
    sockaddr_storage &d = list->addrs_p[filled];
    if (a->ai_family == AF_INET6) {
      auto *s6 = reinterpret_cast<sockaddr_in6 *>(&d);
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr;
    } else if (a->ai_family == AF_INET) {
      auto *s4 = reinterpret_cast<sockaddr_in *>(&d);
      s4->sin_family = AF_INET;
      s4->sin_addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
    } else {
      // A skipped node uses no slot: of three nodes with an unsupported one in the middle, entries
      // 0 and 1 are filled and count becomes 2.
      continue;
    }
    ++filled;
  }
  if (filled == 0) {
    _mqClient_addrList_free(list);
    return;
  }
  list->count = filled;
}
