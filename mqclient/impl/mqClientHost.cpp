// Host entries: [//][scheme:][//]host[:port][/path][%proxy], default ports
// and name lookup.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mqClientSocket.h"

namespace {

// What a scheme decides: the transport kind, whether TLS is used, and whether it is a web
// transport, which also permits a path after the host.
struct schemeRow {
  const char *name;
  uint32_t kind;
  bool tls, web;
};

const schemeRow schemes[] = {
    {"tcp", _MQCLIENT_TRANSPORT_KIND_TCP, false, false},
    {"tcps", _MQCLIENT_TRANSPORT_KIND_TCP, true, false},
    {"shm", _MQCLIENT_TRANSPORT_KIND_SHM, false, false},
    {"listen", _MQCLIENT_TRANSPORT_KIND_LISTEN, false, false},
    {"listens", _MQCLIENT_TRANSPORT_KIND_LISTEN, true, false},
    {"http", _MQCLIENT_TRANSPORT_KIND_WEB, false, true},
    {"ws", _MQCLIENT_TRANSPORT_KIND_WEB, false, true},
    {"https", _MQCLIENT_TRANSPORT_KIND_WEB, true, true},
    {"wss", _MQCLIENT_TRANSPORT_KIND_WEB, true, true},
    {"wslisten", _MQCLIENT_TRANSPORT_KIND_LISTEN, false, true},
    {"wsslisten", _MQCLIENT_TRANSPORT_KIND_LISTEN, true, true},
};

// The length is compared first because text runs on past the scheme, and so that "tcp" does not
// match "tcps". Case is ignored. Null is no error in itself: in "myhost:1234" the text before the
// colon is simply the host.
const schemeRow *findScheme(const char *text, size_t len) {
  for (const schemeRow &s : schemes)
    if (strlen(s.name) == len && strncasecmp(s.name, text, len) == 0) return &s;
  return nullptr;
}

#define HOST_ERROR(...) MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING, __VA_ARGS__)

}  // namespace

const char *_mqClient_stripHostSuffix(const char *entry) {
  if (entry == nullptr) return nullptr;
  size_t n = strlen(entry);
  // Credentials of a proxy come before its last at-sign; the separator
  // lies before them.
  for (size_t i = n; i > 0; --i)
    if (entry[i - 1] == '@') {
      n = i - 1;
      break;
    }
  for (;;) {
    const char *pct = nullptr;
    const char *lb = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (entry[i] == '%') pct = entry + i;
      if (entry[i] == '[') lb = entry + i;
    }
    if (pct == nullptr) return nullptr;
    if (lb != nullptr && lb < pct) {
      // A '%' between the brackets belongs to the host. For "[a%eth0]:5555" the search is repeated
      // on the text before '[', which is empty, and the result is null. Each repeat shortens n, so
      // the loop ends.
      const char *rb = static_cast<const char *>(memchr(lb, ']', (size_t)(entry + n - lb)));
      if (rb == nullptr || rb > pct) {
        // An IPv6 zone inside brackets: look before the bracket.
        n = (size_t)(lb - entry);
        continue;
      }
    }
    return pct;
  }
}

// Splits entry into rec. The pointers stored in rec point into entry itself, so entry must outlive
// rec, and host_p and path_p are to be read with their lengths. A null or empty entry succeeds
// with a plain TCP record and hostLen 0.
int _mqClient_parseHostString(const char *entry, _mqClient_hostAddr_t *rec, bool resolve) {
  memset(rec, 0, sizeof *rec);
  rec->kind = _MQCLIENT_TRANSPORT_KIND_TCP;
  rec->addr.ss_family = AF_INET;
  rec->entryText_p = entry;
  if (entry == nullptr || entry[0] == '\0') return 0;
  const char *proxy = _mqClient_stripHostSuffix(entry);
  // The copy ends where the proxy part starts, so the searches below cannot run into it. Offsets
  // are the same in both strings, which is how positions in the copy become pointers into entry.
  std::string copy(entry, proxy ? (size_t)(proxy - entry) : strlen(entry));
  const char *base = copy.c_str();
  const char *p = base;
  if (strncmp(p, "//", 2) == 0 && strlen(entry) > 2) p += 2;
  const char *colon = strchr(p, ':');
  const schemeRow *scheme = nullptr;
  std::string schemeText;
  const char *hostStart = p;
  if (colon != nullptr) {
    // Rejects a first colon with nothing before or after it, such as ":1234", "myhost:" or "tcp:".
    if (colon[1] == '\0' || colon == p) {
      HOST_ERROR("Empty field found in input host string '%s'", entry);
      return -1;
    }
    scheme = findScheme(p, (size_t)(colon - p));
    if (scheme != nullptr) {
      schemeText.assign(p, (size_t)(colon - p));
      hostStart = colon + 1;
      if (strncmp(hostStart, "//", 2) == 0 && hostStart[2] != '\0') hostStart += 2;
    }
  } else if (findScheme(p, strlen(p)) != nullptr) {
    // A bare scheme name leaves no host.
    HOST_ERROR("Empty field found in input host string '%s'", entry);
    return -1;
  }
  if (scheme != nullptr) {
    rec->kind = scheme->kind;
  }
  const bool pathAllowed = scheme != nullptr && scheme->web;
  size_t hostOff = (size_t)(hostStart - base);
  rec->host_p = entry + hostOff;
  const char *searchFrom = hostStart;
  // The search for port and path starts behind the closing bracket, otherwise the colons of an
  // IPv6 address would be taken for the port separator.
  if (hostStart[0] == '[') {
    const char *rb = strchr(hostStart, ']');
    if (rb != nullptr) {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Hostname is bracket enclosed. host_p: %s", rec->host_p);
      searchFrom = rb + 1;
    }
  }
  const char *c = strchr(searchFrom, ':');
  const char *s = strchr(searchFrom, '/');
  const char *end = base + copy.size();
  const char *hostEnd = end;
  if (c && c < hostEnd) hostEnd = c;
  if (s && s < hostEnd) hostEnd = s;
  rec->hostLen = (uint32_t)(hostEnd - hostStart);
  if (rec->hostLen == 0) {
    HOST_ERROR("Empty field found in input host string '%s'", entry);
    return -1;
  }
  const char *pathStart = nullptr;
  if (c != nullptr && (s == nullptr || s > c)) {
    const char *portEnd = s ? s : end;
    std::string portField(c + 1, (size_t)(portEnd - c - 1));
    if (s != nullptr) pathStart = s;
    if (pathStart != nullptr && !pathAllowed) {
      HOST_ERROR("A path element (starting with '/') was found and is not allowed for the protocol; host string '%s'",
                 entry);
      return -1;
    }
    long long v;
    // Port 0 is refused, so rec->port == 0 can stand for "no port given", which
    // _mqClient_parseHostEntry relies on.
    if (!_mqClient_parseLong(portField.c_str(), &v) || v < 1 || v > 65535) {
      HOST_ERROR("Bad port field of '%s' found in input host string '%s'", portField.c_str(), entry);
      return -1;
    }
    rec->port = (int32_t)v;
  } else if (s != nullptr) {
    pathStart = s;
    if (!pathAllowed) {
      HOST_ERROR("A path element (starting with '/') was found and is not allowed for the protocol; host string '%s'",
                 entry);
      return -1;
    }
  }
  if (pathStart != nullptr) {
    rec->path_p = entry + (pathStart - base);
    rec->tailLen = (uint32_t)(end - pathStart);
  } else if (rec->port != 0) {
    rec->tailLen = (uint32_t)(end - c);
  }
  *_mqClient_sockAddr_portPtr(&rec->addr) = htons((uint16_t)rec->port);
  // '*' stands for any local address, which makes sense only for listening. "*:1234" without a
  // scheme is of kind TCP and so is refused too.
  if (rec->hostLen == 1 && hostStart[0] == '*') {
    if (rec->kind != _MQCLIENT_TRANSPORT_KIND_LISTEN) {
      HOST_ERROR("Bad protocol field of '%s' found in when host is '*' in input host string '%s'", schemeText.c_str(),
                 entry);
      return -1;
    }
    _mqClient_sockAddr_setAny(&rec->addr);
  } else if (resolve && proxy == nullptr) {
    std::string host(hostStart, rec->hostLen);
    _mqClient_addrList_t list = {nullptr, 0};
    int rc = _mqClient_getAddrInfo(host.c_str(), &list);
    rec->tls = scheme && scheme->tls;
    rec->web = scheme && scheme->web;
    if (rc != 0) return -1;
    // Only the first address is kept. Its port is 0 and replaces the one stored above, so the
    // parsed port is then found in rec->port alone until _mqClient_parseHostEntry writes the final
    // one.
    rec->addr = list.addrs_p[0];
    _mqClient_addrList_free(&list);
    return 0;
  }
  rec->tls = scheme && scheme->tls;
  rec->web = scheme && scheme->web;
  if (proxy == nullptr) return 0;
  // Only the proxy's scheme is examined here; the rest of the proxy text is left as it is.
  const char *ps = proxy + 1;
  if (strncasecmp(ps, "socks5://", 9) == 0) {
    rec->socks5Proxy = 1;
  } else if (strncasecmp(ps, "httpc://", 8) == 0) {
    rec->httpProxy = 1;
  } else {
    HOST_ERROR("Invalid proxy protocol found in '%s'", ps);
    return -1;
  }
  return 0;
}

// Parses the entry that rec->entryText_p names and settles the port: the entry's own, else the
// session's, else a default. rec->port keeps the parsed value, 0 included; the chosen port goes to
// the address and to *currentPort_p.
int _mqClient_parseHostEntry(const _mqClient_hostEntryProps_t *props, _mqClient_hostAddr_t *rec,
                             int32_t *currentPort_p) {
  const char *entry = rec->entryText_p;
  if (_mqClient_parseHostString(entry, rec, props->validateHost) != 0) return -1;
  // Set after the parse, which clears the whole record first.
  rec->compressed = props->compressionLevel != 0;
  int32_t port = rec->port;
  if (port == 0) port = props->sessionPort;
  if (port == 0) {
    // The order matters: "wsslisten" is of kind LISTEN and gets 55555, not 443, and "tcps" with
    // compression gets 55443, not 55003.
    if (rec->kind == _MQCLIENT_TRANSPORT_KIND_LISTEN)
      port = 55555;
    else if (rec->kind == _MQCLIENT_TRANSPORT_KIND_WEB)
      port = rec->tls ? 443 : 80;
    else if (rec->tls)
      port = 55443;
    else if (rec->compressed)
      port = 55003;
    else
      port = 55555;
  }
  *_mqClient_sockAddr_portPtr(&rec->addr) = htons((uint16_t)port);
  if (currentPort_p) *currentPort_p = port;
  return 0;
}

void _mqClient_addrList_free(_mqClient_addrList_t *list) {
  free(list->addrs_p);
  list->addrs_p = nullptr;
  list->count = 0;
}

// Frees the old content first, so the list must be initialised, at least to null and 0. Only IPv4
// and IPv6 results are kept. When memory runs out the list stays empty, which
// _mqClient_getAddrInfo reports as a failure.
void _mqClient_fillAddrList(_mqClient_addrList_t *list, const struct addrinfo *results) {
  _mqClient_addrList_free(list);
  uint32_t n = 0;
  for (const addrinfo *a = results; a; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) ++n;
  if (n == 0) return;
  list->addrs_p = static_cast<sockaddr_storage *>(calloc(n, sizeof(sockaddr_storage)));
  if (list->addrs_p == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Out of memory for host address list, size %d", (int)n);
    return;
  }
  for (const addrinfo *a = results; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    memcpy(&list->addrs_p[list->count], a->ai_addr, a->ai_addrlen);
    // The port is the caller's to fill.
    *_mqClient_sockAddr_portPtr(&list->addrs_p[list->count]) = 0;
    ++list->count;
  }
}

// Reduces host to what getaddrinfo takes: "myhost:80/x" becomes "myhost" with any family,
// "[a:b]:5555" becomes "a:b" with IPv6 only. Without brackets the first colon cuts the text, so an
// IPv6 address needs them.
std::string _mqClient_lookupName(const char *host, int *family_p) {
  std::string copy(host);
  size_t lb = copy.find('['), rb = copy.find(']'), colon = copy.find(':');
  if (lb != std::string::npos && rb != std::string::npos && colon != std::string::npos) {
    // With brackets present, only a colon outside them ends the name.
    for (size_t i = 0; i < copy.size(); ++i)
      if (copy[i] == ':' && (i < lb || i > rb)) {
        copy.resize(i);
        break;
      }
  } else if (colon != std::string::npos) {
    copy.resize(colon);
  }
  size_t slash = copy.find('/');
  if (slash != std::string::npos) copy.resize(slash);
  *family_p = AF_UNSPEC;
  if (!copy.empty() && copy[0] == '[' && copy.find(']') != std::string::npos) {
    copy = copy.substr(1, copy.find(']') - 1);
    *family_p = AF_INET6;
  }
  return copy;
}

int _mqClient_getAddrInfo(const char *host, _mqClient_addrList_t *list) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_getAddrInfo called for %s", host);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Without a socket type getaddrinfo may return the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  std::string copy = _mqClient_lookupName(host, &hints.ai_family);
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(copy.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    char text[256];
    snprintf(text, sizeof text, "%s (%d)", gai_strerror(rc), rc);
    if (rc == EAI_MEMORY) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                         "getaddrinfo did not work, host ='%s' from '%s', error = %s", copy.c_str(), host, text);
    } else if (rc == EAI_SYSTEM) {
      _mqClient_logOsError(errno, "getaddrinfo did not work, error = '%s");
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_ERROR,
                         "getaddrinfo did not work, host ='%s' from '%s', error = %s", copy.c_str(), host, text);
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_INFO,
                         "getaddrinfo did not work, host = '%s' from '%s', error = %s", copy.c_str(), host, text);
    }
    return -1;
  }
  // The addresses are copied into the list, so the resolver's own result can be freed at once.
  _mqClient_fillAddrList(list, res);
  freeaddrinfo(res);
  // Covers both a result without IPv4 or IPv6 addresses and a failed allocation, so on a return of
  // 0 the list has at least one address.
  if (list->count == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_INFO,
                       "getaddrinfo did not return any addresses for host = '%s' from '%s'", copy.c_str(), host);
    return -1;
  }
  return 0;
}
