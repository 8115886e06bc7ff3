// Session creation: argument checks, the session record and its shared
// record, the properties, the host list, the names a session needs before
// it talks to a router (client name, log name, P2P inbox topic), and the
// hooks through which the substrate reaches sessions.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mqClientPubFlow.h"
#include "mqClientCacheSession.h"
#include "mqClientSessionInt.h"
#include "mqClientTransactedSession.h"

// A test seam: called while a top-level session is being created, once its
// host lists are parsed.
std::atomic<void (*)()> _mqClient_sessionCreateSeam_g{nullptr};

namespace {

// One counter for the whole process, stepped atomically, so sessions created at once in different
// threads or contexts get different numbers. Children draw from it too, and a creation that fails
// later leaves a gap. The number ends up in the log name and in generated client names.
std::atomic<uint32_t> nextSessionNum_g{1};

// ---- hooks of the substrate: condition owners and command handlers ----

_mqClient_context *condContext(int32_t kind, void *owner_p) {
  // Every session condition, and the compression flush condition, has the
  // session record (whose first member is the transport owner) as owner.
  if (owner_p == nullptr) return nullptr;
  // createInternal hands the compression layer the address of the owner member rather than of the
  // session, hence the separate cast. Both branches give the same context because createInternal
  // stores it in the session and in its owner alike.
  if (kind == _MQCLIENT_COND_COMPRESS_FLUSH)
    return static_cast<_mqClient_transportOwner_t *>(owner_p)->context_p;
  return static_cast<_mqClient_session_t *>(owner_p)->context_p;
}

// The kind does not matter here: the owner is the first member of the session record, so either
// kind of pointer can be read as an owner. Its name_p points at the session's logName, so the text
// follows later changes of that name. A null owner gives "session ''".
void condDescribe(int32_t kind, void *owner_p, char *buf, size_t size) {
  const char *name = owner_p == nullptr ? "" : static_cast<_mqClient_transportOwner_t *>(owner_p)->name_p;
  (void)kind;
  snprintf(buf, size, "session '%s'", name != nullptr ? name : "");
}

int32_t condSessionState(void *s) { return static_cast<_mqClient_session_t *>(s)->state.load(); }
bool condUpReleased(void *s) { return static_cast<_mqClient_session_t *>(s)->upReleased.load(); }
const char *condSessionName(void *s) { return static_cast<_mqClient_session_t *>(s)->logName; }
// Hands out an address inside the shared record without taking the lock. A child returns the same
// error record as its parent, and the connect code writes that record under the shared mutex, so
// whoever reads or changes it through this pointer has to think of that mutex.
mqClient_errorInfo_t *condSharedError(void *s) {
  return &static_cast<_mqClient_session_t *>(s)->shared_p->sharedError;
}

// The application gets the opaque handle and not the record's address, so what it passes back goes
// through the handle lookup. A null callback is skipped.
void invokeSessionCallback(void *session_p, mqClient_sessionEventCallback cb, mqClient_sessionEventInfo_t *info_p,
                           void *user_p) {
  auto *s = static_cast<_mqClient_session_t *>(session_p);
  if (cb != nullptr) cb(s->handle, info_p, user_p);
}

// Valid because the owner is the first member of the session record, which makes both addresses
// equal. Moving that member would break this cast and the ones in the condition hooks.
const char *ownerDescribe(_mqClient_transportOwner_t *o) {
  return _mqClient_getSessionDescription(reinterpret_cast<_mqClient_session_t *>(o));
}

const char *storageName(void *session_p) {
  return session_p != nullptr ? static_cast<_mqClient_session_t *>(session_p)->logName : "";
}

// createInternal puts this hook and contextDestroysSession into the link of a top-level session.
// Children get neither, since their parent destroys them.
bool contextClaimsSession(void *session_p) {
  return _mqClient_session_claimDestroy(static_cast<_mqClient_session_t *>(session_p));
}

void contextDestroysSession(void *session_p) {
  _mqClient_session_destroyClaimed(static_cast<_mqClient_session_t *>(session_p));
}

// The constructor of the static object below fills the substrate's function tables while the
// program is loading, so the substrate can call session code without naming it. The order of such
// constructors between source files is not fixed, so the tables must not depend on dynamic
// initialisation of their own.
struct HookInstaller {
  HookInstaller() {
    _mqClient_conditionOwnerOps_g.describe = condDescribe;
    _mqClient_conditionOwnerOps_g.context = condContext;
    _mqClient_conditionOwnerOps_g.sessionState = condSessionState;
    _mqClient_conditionOwnerOps_g.sessionUpReleased = condUpReleased;
    _mqClient_conditionOwnerOps_g.sessionName = condSessionName;
    _mqClient_conditionOwnerOps_g.sessionSharedError = condSharedError;
    _mqClient_cmdHandlers_g.sessionFail = _mqClient_sessionFailCmd;
    _mqClient_cmdHandlers_g.invokeSessionCallback = invokeSessionCallback;
    // A name function that is already there stays; the other entries are overwritten without a
    // look.
    if (_mqClient_subscriptionSessionOps_g.name == nullptr) _mqClient_subscriptionSessionOps_g.name = storageName;
  }
} hookInstaller_g;

// With ctx, text is itself the format and has to hold one pointer conversion. Without it, text is
// printed as plain data, so a percent sign in it is harmless. The constant failure result lets
// callers store the error and return in one statement.
int fail(mqClient_subCode_t code, const char *text, const void *ctx = nullptr) {
  if (ctx != nullptr)
    MQCLIENT_SET_ERROR(code, MQCLIENT_LOG_WARNING, text, ctx);
  else
    MQCLIENT_SET_ERROR(code, MQCLIENT_LOG_WARNING, "%s", text);
  return MQCLIENT_FAIL;
}

int initShared(_mqClient_session_t *s) {
  // Zeroed memory matters to the clean-up: until allocSlots has run, numSlots is 0 and slots_p is
  // null, so _mqClient_session_free walks no slots when a creation fails early.
  auto *sh = static_cast<_mqClient_sessionShared_t *>(calloc(1, sizeof(_mqClient_sessionShared_t)));
  if (sh == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for new session shared segment in %s", "mqClient_session_create");
    return MQCLIENT_FAIL;
  }
  s->shared_p = sh;
  _mqClient_mutexInit(&sh->mutex);
  // The transport's send lock is the shared mutex itself, and the conditions below are tied to it
  // as well. A parent and its children therefore all contend for this one lock.
  s->owner.sendLock_p = &sh->mutex;
  _mqClient_condition_init(_MQCLIENT_COND_SESSION_ESTABLISHED, &sh->connectCond, s, &sh->mutex, MQCLIENT_LOG_NOTICE);
  _mqClient_condition_init(_MQCLIENT_COND_NO_SESSION_REF, &sh->refCond, s, &sh->mutex, MQCLIENT_LOG_NOTICE);
  _mqClient_condition_init(_MQCLIENT_COND_REQUEST_CREATE, &sh->slotFreeCond, s, &sh->mutex, MQCLIENT_LOG_NOTICE);
  _mqClient_condition_init(_MQCLIENT_COND_CORRELATION_TAG_RESPONSE, &sh->subCond, s, &sh->mutex, MQCLIENT_LOG_NOTICE);
  // The reference wait of a destroy must end even if a caller never leaves.
  sh->refCond.timeoutMs = 10000;
  return MQCLIENT_OK;
}

// Needs the parsed properties for the slot count, and runs for top-level sessions alone, since the
// slots live in the shared record that children use too.
int allocSlots(_mqClient_session_t *s) {
  _mqClient_sessionShared_t *sh = s->shared_p;
  uint32_t n = (uint32_t)sh->props.maxSimultaneousSendRequest;
  sh->slots_p = static_cast<_mqClient_requestSlot_t *>(calloc(n, sizeof(_mqClient_requestSlot_t)));
  if (sh->slots_p == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "%s - Unable to allocate conncurrent requests array for %d requests",
                 "mqClient_session_create", (int)n);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_ERROR,
                       "%s - Unable to allocate conncurrent requests array for %d requests", "mqClient_session_create",
                       (int)n);
    return MQCLIENT_FAIL;
  }
  // Set after the allocation has succeeded, because _mqClient_session_free uses this count to walk
  // the array.
  sh->numSlots = n;
  for (uint32_t i = 0; i < n; ++i)
    _mqClient_condition_init(_MQCLIENT_COND_REQUEST_REPLY, &sh->slots_p[i].cond, s, &sh->mutex, MQCLIENT_LOG_NOTICE);
  return MQCLIENT_OK;
}

}  // namespace

// Other threads read the log name without a lock in every log line, and
// most calls (each connect, each login answer) form the same text again: the
// record is only written when the text changes.
void _mqClient_formatSessionName(_mqClient_session_t *s, const char *name) {
  // One context number serves both parts of the text, as a child lives in its parent's context.
  // Without a context the number shown is 0.
  uint32_t c = s->context_p != nullptr ? s->context_p->contextNum : 0;
  char text[sizeof s->logName];
  bool named = name != nullptr && *name != '\0';
  const _mqClient_session_t *parent = s->parent_p;
  // Session 5 in context 2 with the name "default" and parent 4 becomes "(c2,s5)_default, parent
  // (c2,s4)"; with no name it is "(c2,s5), parent (c2,s4)". A top-level session gives
  // "(c2,s5)_default" or just "(c2,s5)".
  if (parent != nullptr && named)
    snprintf(text, sizeof text, "(c%u,s%u)_%s, parent (c%u,s%u)", c, s->sessionNum, name, c, parent->sessionNum);
  else if (parent != nullptr)
    snprintf(text, sizeof text, "(c%u,s%u), parent (c%u,s%u)", c, s->sessionNum, c, parent->sessionNum);
  else if (named)
    snprintf(text, sizeof text, "(c%u,s%u)_%s", c, s->sessionNum, name);
  else
    snprintf(text, sizeof text, "(c%u,s%u)", c, s->sessionNum);
  text[sizeof text - 1] = '\0';
  // The codec's copy is compared too: an unchanged logName alone does not prove that dmf.name was
  // ever filled in.
  if (strcmp(text, s->logName) == 0 && s->dmf.name == text) return;
  memcpy(s->logName, text, sizeof text);
  s->dmf.name = s->logName;
}

// Writes straight into the shared properties, so the codec's copy has to be synced afterwards. If
// the computer name cannot be read the field is emptied; if the random part fails it keeps what it
// held. Both cases return -1.
int _mqClient_generateClientName(_mqClient_session_t *s) {
  char *field = s->shared_p->props.clientName;
  char host[256];
  if (_mqClient_getHostName(host, sizeof host) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_WARNING, "Session '%s' unable to retrieve computer name",
                       s->logName);
    field[0] = '\0';
    return -1;
  }
  // Cuts the computer name to 32 characters, the same limit the format below sets, so that a long
  // one cannot crowd out the parts that make the name unique.
  host[32] = '\0';
  char random[11];
  int rc = _mqClient_generateRandomString(random, sizeof random);
  if (rc != 0) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "Failed to generate random string for client name, return code was %d.", rc);
    return -1;
  }
  // Host "build7", process 4242, context 1 and session 3 give "build7/4242/00010003/" followed by
  // the random text. Four hex digits are a minimum, not a limit: session 70000 is written as
  // 11170, five digits. The 161 bytes are 160 characters and the terminator.
  snprintf(field, 161, "%.32s/%d/%04x%04x/%s", host, (int)getpid(),
           s->context_p != nullptr ? s->context_p->contextNum : 0, s->sessionNum, random);
  field[160] = '\0';
  return 0;
}

// Uses the virtual router name if the codec already holds one, otherwise this computer's name. A
// later call, once the router name is known, therefore produces a different topic. The client name
// must be settled first: router "r1" and client "c1" give "#P2P/r1/c1", cut to the size of
// p2pTopic.
int _mqClient_setDefaultP2PTopic(_mqClient_session_t *s) {
  std::string hostPart = s->dmf.virtualRouterName;
  if (hostPart.empty()) {
    char host[65];
    if (_mqClient_getHostName(host, sizeof host) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OS_ERROR, MQCLIENT_LOG_WARNING,
                         "Session '%s' unable to retrieve computer name", s->logName);
      return -1;
    }
    hostPart = host;
  }
  char topic[sizeof s->p2pTopic];
  snprintf(topic, sizeof topic, "%s/%s/%s", "#P2P", hostPart.c_str(), s->shared_p->props.clientName);
  _mqClient_session_setP2PTopicText(s, topic);
  return 0;
}

// The codec reads its own copy of the values it needs.
void _mqClient_session_syncDmfProps(_mqClient_session_t *s) {
  // A snapshot: a property changed after this call does not reach the codec until the function
  // runs again.
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  _mqClient_dmfSessionProps_t &d = s->dmf.props;
  d.username = p.username;
  // This makes a second copy of the password in memory, which _mqClient_session_free overwrites
  // before the record is deleted.
  d.password = p.password;
  d.vpnName = p.vpnName;
  d.clientName = p.clientName;
  d.appDescription = p.applicationDescription;
  // The flag keeps an override that was never given apart from one given as an empty text, since
  // both leave the same empty string in the next field.
  d.overrideUserIdSet = p.overrideUserId != nullptr;
  d.overrideUserId = p.overrideUserId ? p.overrideUserId : "";
  d.authScheme = p.authenticationScheme;
  d.oauth2AccessToken = p.oauth2AccessToken ? p.oauth2AccessToken : "";
  d.oauth2IssuerId = p.oauth2IssuerIdentifier ? p.oauth2IssuerIdentifier : "";
  d.oidcIdToken = p.oidcIdToken ? p.oidcIdToken : "";
  d.krbMutualAuth = p.krbMutualAuth;
  d.subscriberPrioritySet = p.priorityGiven;
  d.subscriberLocalPriority = (uint8_t)p.subscriberLocalPriority;
  d.subscriberNetworkPriority = (uint8_t)p.subscriberNetworkPriority;
  d.noLocal = p.noLocal;
  d.guaranteedWithWebTransport = p.guaranteedWithWebTransport;
  d.sslDowngradeToPlainText = p.sslConnectionDowngradeTo == 0;
  d.compressionLevel = p.compressionLevel;
  // Zero and negative intervals both become 0. Without the test a value of -1 would turn into
  // 4294967295 ms in the unsigned field.
  d.keepAliveIntervalMs = (uint32_t)(p.keepAliveIntervalMs > 0 ? p.keepAliveIntervalMs : 0);
  d.initialReceiveBufferSize = (uint32_t)p.initialReceiveBufferSize;
  d.maxMessageSize = (uint32_t)p.maxMessageSize;
  d.rcvTimestamp = p.rcvTimestamp;
  d.calculateMessageExpiration = p.calculateMessageExpiration;
  d.propagateDiscInd = p.propagateDiscInd;
  d.adPubRouterWindowedAck = p.adPubRouterWindowedAck;
}

namespace {

// The count says how many texts the list still owns. Setting it to 0 makes a second call harmless,
// and _mqClient_session_takeHostList sets it to 0 in the same way once a session has taken the
// texts over.
void freeList(_mqClient_hostList_t *l) {
  for (uint32_t i = 0; i < l->count; ++i) free(l->texts[i]);
  l->count = 0;
}

// One list of host entries, separated by commas: each entry parsed (an
// unresolved name is only a warning here) and the checks across entries.
int parseList(_mqClient_session_t *s, const std::string &text, _mqClient_hostList_t *l) {
  // Expects an empty list. On an error return the texts copied so far stay in the list, and the
  // caller frees them. The marks for TLS and plain entries are set in the shared properties and
  // not cleared here, so they add up over all lists of the session.
  _mqClient_sessionProps_t &p = s->shared_p->props;
  std::string shown = _mqClient_hostTextForLog(text.c_str());
  if (text.size() > 20000) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Session '%s' configuration property '%s' is too long (length %u, max %u)", s->logName,
                       "SESSION_HOST", (unsigned)text.size(), 20000u);
    return MQCLIENT_FAIL;
  }
  _mqClient_hostEntryProps_t hp{p.validateHost != 0, p.compressionLevel, p.port};
  uint32_t resolved = 0;
  bool web = false, nonWeb = false, listen = false, nonListen = false;
  const char *cur = text.c_str();
  // Runs at least once, even for an empty text, since the start pointer is not null. Each round
  // takes the characters from cur up to end and goes on at next, which is null after the last
  // entry.
  while (cur != nullptr) {
    const char *end = nullptr, *next = nullptr;
    if (_mqClient_getFieldFromList(cur, &end, &next, ',') != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s' configuration property '%s' has invalid part '%s'", s->logName, "SESSION_HOST",
                         shown.c_str());
      return MQCLIENT_FAIL;
    }
    // Tested before the slot is touched, as hosts and texts are fixed arrays: a list may fill them
    // exactly, and one entry more is refused.
    if (l->count == _MQCLIENT_SESSION_MAX_HOSTS) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s' configuration property '%s' has too many hosts specified (max %d)", s->logName,
                         "SESSION_HOST", _MQCLIENT_SESSION_MAX_HOSTS);
      return MQCLIENT_FAIL;
    }
    std::string entry(cur, (size_t)(end - cur));
    char *copy = strdup(entry.c_str());
    if (copy == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                         "Could not allocate memory for session '%s' host entry '%s'", s->logName, entry.c_str());
      return MQCLIENT_FAIL;
    }
    _mqClient_hostAddr_t &h = l->hosts[l->count];
    // Owned by the list before the entry is parsed, so each return below leaves the copy where
    // freeList finds it. The address record borrows the same text, which must therefore live as
    // long as the record does.
    l->texts[l->count++] = copy;
    memset(&h, 0, sizeof h);
    h.entryText_p = copy;
    int32_t port = 0;
    if (_mqClient_parseHostEntry(&hp, &h, &port) != 0) {
      // The record was zeroed above, so a kind still 0 means the parser did not even recognise the
      // transport. A failure with the kind set means an unresolved name: the entry stays in the
      // list, and the check at the end decides whether that is acceptable.
      if (h.kind == 0) return MQCLIENT_FAIL;  // not even the form was right
      MQCLIENT_LOG(MQCLIENT_LOG_WARNING,
                   "The host name could not be resolved from session '%s' configuration property '%s': host '%s' and port %d",
                   s->logName, "SESSION_HOST", _mqClient_hostTextForLog(copy).c_str(), port);
    } else {
      ++resolved;
    }
    h.port = port;
    // createInternal reads these marks later: a single plain entry is enough to refuse client
    // certificate or OAuth2 authentication, and a TLS entry has the TLS properties validated.
    if (h.tls) p.tlsEntry = true; else p.plainEntry = true;
    if (h.web) web = true; else nonWeb = true;
    if (h.kind == _MQCLIENT_TRANSPORT_KIND_LISTEN) listen = true; else nonListen = true;
    if (h.web && p.compressionLevel > 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                         "Compression level %d is not supported with '%s' protocol, host string '%s'",
                         p.compressionLevel, "http", shown.c_str());
      return MQCLIENT_FAIL;
    }
    if (h.web && p.sslConnectionDowngradeTo == 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                         "SSL downgrade is not supported on web messaging clients (%s), session '%s'", shown.c_str(),
                         s->logName);
      return MQCLIENT_FAIL;
    }
    cur = next;
  }
  // Mixtures can only be judged once the whole list is read. The flags are local to this call, so
  // separate lists of a multipoint session may differ in kind from each other.
  if (web && nonWeb) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "A mixed of web and nob-web host entries %s is not supported, session '%s'", shown.c_str(),
                       s->logName);
    return MQCLIENT_FAIL;
  }
  if (listen && nonListen) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Session '%s' configuration property '%s' part '%s' has a mix of 'listen' and non-listen within one entry",
                       s->logName, "SESSION_HOST", shown.c_str());
    return MQCLIENT_FAIL;
  }
  l->listening = listen;
  // With three entries of which two resolve, validateHost 1 accepts the list, as one is enough,
  // and 2 refuses it, as all are needed. Any other value skips the check.
  if ((p.validateHost == 1 && resolved == 0) || (p.validateHost == 2 && resolved != l->count)) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_UNRESOLVED_HOST, MQCLIENT_LOG_WARNING,
                       "host names in the hostlist '%s' could not be resolved from session '%s' configuration property '%s'",
                       shown.c_str(), s->logName, "SESSION_HOST");
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

}  // namespace

// Moves the texts instead of copying them: the session frees them from now on, and the emptied
// list no longer does. The pointers each address record keeps to its text stay valid. The session
// must hold no texts of its own yet, as they would be overwritten, and its retry counts must be
// set, since the wait limits are worked out here.
void _mqClient_session_takeHostList(_mqClient_session_t *s, _mqClient_hostList_t *l) {
  for (uint32_t i = 0; i < l->count; ++i) {
    s->hosts[i] = l->hosts[i];
    s->hostTexts[i] = l->texts[i];
  }
  s->numHosts = l->count;
  l->count = 0;
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  auto limit = [&](int32_t retries) -> int32_t {
    // Both values stand for retrying without end, so there is no limit to work out.
    if (retries == -1 || retries == 2147483647) return -1;
    // The walk makes retries + 1 passes over the hosts, so counting one more pass and one more
    // wait leaves some slack. With 2 retries, a 3000 ms wait, 2 hosts, a 10000 ms connect timeout
    // and no retries per host: 3000 * 3 + 2 * 4 * 10000 * 1 = 89000 ms.
    int64_t v = (int64_t)p.reconnectRetryWaitMs * (retries + 1) +
                (int64_t)s->numHosts * (retries + 2) * p.connectTimeoutMs * (p.connectRetriesPerHost + 1);
    // A sum of 2^31 ms or more does not fit the 32-bit field and becomes -1, the same as endless
    // retries.
    return v >= (int64_t)1 << 31 ? -1 : (int32_t)v;
  };
  s->connectWaitLimitMs = limit(s->connectRetries);
  s->reconnectWaitLimitMs = limit(s->reconnectRetries);
}

// Can be called again at no cost, as the pointer is cleared. Lists whose texts a child has taken
// over have a count of 0, so those texts are not freed a second time.
void _mqClient_session_freePendingLists(_mqClient_session_t *s) {
  if (s->pendingLists_p == nullptr) return;
  for (auto &l : *s->pendingLists_p) freeList(&l);
  delete s->pendingLists_p;
  s->pendingLists_p = nullptr;
}

// Semicolons separate lists and commas separate the entries within one: "a,b;c" is a list of two
// hosts and a list of one. A single list normally goes straight into the session. Otherwise the
// lists are parked in pendingLists_p for children to take, and this session keeps no hosts of its
// own.
int _mqClient_handleHostProperty(_mqClient_session_t *s, const char *hostText) {
  _mqClient_sessionProps_t &p = s->shared_p->props;
  std::string shown = _mqClient_hostTextForLog(hostText);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_handleHostProperty '%s' in session '%s'", shown.c_str(), s->logName);
  if (hostText == nullptr) return MQCLIENT_OK;
  // The conflict is reported before any list is looked at: what its
  // entries hold does not matter.
  if (!p.multipoint && strchr(hostText, ';') != nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Cannot specify multiple lists in property '%s' when '%s' has been disabled for session '%s'",
                       "SESSION_HOST", "SESSION_MULTIPOINT", s->logName);
    return MQCLIENT_FAIL;
  }
  auto *lists = new (std::nothrow) std::vector<_mqClient_hostList_t>();
  if (lists == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for session '%s' host entry '%s'", s->logName, shown.c_str());
    return MQCLIENT_FAIL;
  }
  // Frees the texts of every list gathered so far, including the one parseList has just given up
  // on. The error itself has been stored by then.
  auto bail = [&]() {
    for (auto &l : *lists) freeList(&l);
    delete lists;
    return MQCLIENT_FAIL;
  };
  const char *cur = hostText;
  for (;;) {
    const char *semi = strchr(cur, ';');
    std::string part(cur, semi != nullptr ? (size_t)(semi - cur) : strlen(cur));
    // A part with another one after it is reported here with its own text. The last part, or the
    // sole one, is left to parseList, which applies the same limit of 20000 characters.
    if (semi != nullptr && part.size() > 20000) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s' configuration property '%s' part '%s' is too long", s->logName, "SESSION_HOST",
                         _mqClient_hostTextForLog(part.c_str()).c_str());
      return bail();
    }
    lists->emplace_back();
    _mqClient_hostList_t &l = lists->back();
    l.count = 0;
    l.listening = false;
    if (parseList(s, part, &l) != MQCLIENT_OK) return bail();
    if (semi == nullptr) break;
    cur = semi + 1;
  }
  // One list stays with the session, unless it listens for a multipoint
  // session: each accepted connection then becomes a child of its own.
  if (lists->size() == 1 && !((*lists)[0].listening && p.multipoint)) {
    // The list is empty after this, so deleting the vector loses no host text.
    _mqClient_session_takeHostList(s, &(*lists)[0]);
    delete lists;
    return MQCLIENT_OK;
  }
  // With no hosts, _mqClient_tryConnectingToNextHost returns at once for this session and leaves
  // the connecting to the children. The wait limits are open for the same reason: there is no host
  // list here to work them out from.
  s->numHosts = 0;
  s->connectWaitLimitMs = s->reconnectWaitLimitMs = -1;
  for (auto &l : *lists)
    if (l.listening) s->reconnectRetries = 1;  // the children take it over
  // The session owns the vector from here on; _mqClient_session_free releases it if it is still
  // there.
  s->pendingLists_p = lists;
  return MQCLIENT_OK;
}

// Also the way out for a creation that fails halfway, so it has to cope with a record in which
// later parts were never set up. The opaque handle is not released here: the caller does that
// first.
void _mqClient_session_free(_mqClient_session_t *s) {
  if (s == nullptr) return;
  // Children that never ran (a creation that failed after building them).
  while (s->firstChild_p != nullptr) {
    // Taken off the chain before it is freed, so the loop never reads a freed child. Children go
    // before the shared record below because their conditions use its mutex.
    _mqClient_session_t *k = s->firstChild_p;
    s->firstChild_p = k->nextChild_p;
    _mqClient_session_free(k);
  }
  _mqClient_session_freePendingLists(s);
  // The flag is set after the parser's initialisation has succeeded, so a parser that was never
  // set up is not cleaned.
  if (s->channel.parserInit) _mqClient_cleanUpParse(&s->channel.parser);
  _mqClient_gssKrb_free(&s->gss);
  _mqClient_compression_free(&s->channel.zip);
  _mqClient_channel_freeTransports(s->channel.transport_p);
  _mqClient_sslLayer_free(&s->channel.ssl);
  _mqClient_proxy_free(&s->channel.proxy);
  _mqClient_webSocket_free(&s->channel.ws);
  _mqClient_http_free(&s->channel.http);
  _mqClient_ssl_memCredentials_free(&s->sslMem);
  _mqClient_condition_destroy(&s->channel.sendCond);
  _mqClient_subscriptionStorage_freeHashTable(&s->subs);
  _mqClient_deallocateFlows(s);
  _mqClient_clientNameChange_destroy(s);
  _mqClient_provision_free(s);
  for (uint32_t i = 0; i < s->numHosts; ++i) free(s->hostTexts[i]);
  // The shared record is the top-level session's.
  if (s->shared_p != nullptr && s->parent_p == nullptr) {
    _mqClient_sessionShared_t *sh = s->shared_p;
    for (uint32_t i = 0; i < sh->numSlots; ++i) {
      // A reply nobody collected still belongs to its slot and goes with it.
      if (sh->slots_p[i].reply_p != nullptr) _mqClient_msg_freeWithHandle(sh->slots_p[i].reply_p);
      _mqClient_condition_destroy(&sh->slots_p[i].cond);
    }
    free(sh->slots_p);
    _mqClient_condition_destroy(&sh->connectCond);
    _mqClient_condition_destroy(&sh->refCond);
    _mqClient_condition_destroy(&sh->slotFreeCond);
    _mqClient_condition_destroy(&sh->subCond);
    _mqClient_session_freeProps(&sh->props);
    // Last before the record itself, as the conditions destroyed above were tied to this mutex.
    // After the free below, nothing that follows may reach the shared record through a top-level
    // session.
    _mqClient_mutexDestroy(&sh->mutex);
    free(sh);
  }
  _mqClient_pubFlow_free(s->pubFlow_p);
  _mqClient_cacheState_free(s);
  _mqClient_transactedSessionInfo_free(s);
  delete s->reapplyList_p;
  delete s->subWaiters_p;
  _mqClient_session_freeLead(s);
  if (!s->dmf.props.password.empty()) {
    // A plain memset may be dropped by the compiler, as the memory is about to be released;
    // explicit_bzero is not.
    explicit_bzero(&s->dmf.props.password[0], s->dmf.props.password.size());
  }
  delete s;
}

// Builds either a top-level session or, with a parent, a child. A child ignores props, info_p and
// given_p: it shares the parent's record, copies its callbacks and retry counts, and takes its
// hosts from list. The output stays null until the session is complete and linked in. Once the
// handle exists, failures leave through bail.
int _mqClient_session_createInternal(mqClient_propertyArray props, _mqClient_context_t *c,
                                     mqClient_opaqueContext context, const mqClient_sessionFuncInfo_t *info_p,
                                     _mqClient_session_t *parent, _mqClient_hostList_t *list, const char *caller,
                                     bool fullSetup, _mqClient_session_t **out_pp,
                                     const _mqClient_ssl_memCredentials_t *given_p) {
  *out_pp = nullptr;
  auto *s = new (std::nothrow) _mqClient_session_t();
  if (s == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for new session in %s", caller);
    return MQCLIENT_FAIL;
  }
  s->context_p = c;
  s->owner.context_p = c;
  s->owner.contextHandle = context;
  s->owner.name_p = s->logName;
  s->owner.describe = ownerDescribe;
  s->sessionNum = nextSessionNum_g.fetch_add(1);
  // The host walk steps this index before it uses it, so -1 makes the first attempt go to host 0.
  s->curHost = -1;
  s->connectTimerId = s->keepAliveTimerId = s->loginDelayTimerId = MQCLIENT_CONTEXT_TIMER_ID_INVALID;
  s->sendSeq = 1;
  s->nextCorrelationTag = 1;
  s->reapplyList_p = new std::vector<std::pair<std::string, uint32_t>>();
  s->subWaiters_p = new std::vector<_mqClient_subWaiter_t *>();
  _mqClient_dmfSession_init(&s->dmf);
  _mqClient_session_installDmfHooks(s);
  _mqClient_gssKrb_clear(&s->gss);
  _mqClient_provision_init(s);
  if (parent != nullptr) {
    // Has to be set before any failure can occur: _mqClient_session_free goes by parent_p to
    // decide whether the shared record is this session's to release.
    s->parent_p = parent;
    s->shared_p = parent->shared_p;
    s->owner.sendLock_p = &s->shared_p->mutex;
    s->dmf.topLevel = false;
  } else if (initShared(s) != MQCLIENT_OK) {
    _mqClient_session_free(s);
    return MQCLIENT_FAIL;
  }
  uint32_t h = _mqClient_allocOpaqueHandle(s, _MQCLIENT_HANDLE_SESSION);
  // No handle exists yet, so here and above the record is freed directly instead of through bail.
  if (h == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate pointer for new session in %s", caller);
    _mqClient_session_free(s);
    return MQCLIENT_FAIL;
  }
  s->handle = _mqClient_handleToOpaque(h);
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "%s called, session %u being created in context %u", caller, s->sessionNum,
               c->contextNum);
  if (parent != nullptr) {
    s->legacyRxCallback = parent->legacyRxCallback;
    s->rxMsgCallback = parent->rxMsgCallback;
    s->rxUser_p = parent->rxUser_p;
    s->eventCallback = parent->eventCallback;
    s->eventUser_p = parent->eventUser_p;
  } else {
    // createHeld has cleared the second receive callback if both were given, so at most one is
    // set, and the user pointer is taken from the same one.
    s->legacyRxCallback = info_p->rxInfo.callback_p;
    s->rxMsgCallback = info_p->rxMsgInfo.callback_p;
    s->rxUser_p = info_p->rxInfo.callback_p != nullptr ? info_p->rxInfo.user_p : info_p->rxMsgInfo.user_p;
    s->eventCallback = info_p->eventInfo.callback_p;
    s->eventUser_p = info_p->eventInfo.user_p;
  }

  // The error is saved first because the clean-up may store others over it. The handle goes before
  // the record, so a lookup cannot lead to freed memory.
  auto bail = [&]() {
    mqClient_errorInfo_t saved = *mqClient_getLastErrorInfo();
    _mqClient_freeOpaqueHandle(h);
    _mqClient_session_free(s);
    _mqClient_error_restore(&saved);
    return MQCLIENT_FAIL;
  };
  std::string hostList;
  // A reference into the shared record, not a copy: what a child changes through it changes for
  // the whole family.
  _mqClient_sessionProps_t &p = s->shared_p->props;
  if (parent == nullptr) {
    if (_mqClient_session_parseProps(s, props, &hostList) != MQCLIENT_OK) return bail();
    if (p.authenticationScheme == _MQCLIENT_AUTH_OAUTH2 && p.oauth2AccessToken == nullptr && p.oidcIdToken == nullptr) {
      fail(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE,
           "When 'AUTHENTICATION_SCHEME_OAUTH2' is used, at least one of 'SESSION_OAUTH2_ACCESS_TOKEN' or 'SESSION_OIDC_ID_TOKEN' must also be set.");
      return bail();
    }
    // Copied, since the caller's buffers need to last no longer than the call. A child does not
    // come here; it is pointed at its parent's copy further down.
    if (given_p != nullptr &&
        _mqClient_ssl_memCredentials_copy(&s->sslMem, given_p->trust_p, given_p->numTrust, &given_p->client,
                                          given_p->chain_p, given_p->numChain) != 0)
      return bail();
  } else {
    // Needed before the host list is taken over below, which works out the wait limits from these
    // counts.
    s->connectRetries = parent->connectRetries;
    s->reconnectRetries = parent->reconnectRetries;
    _mqClient_formatSessionName(s, s->shared_p->props.vpnName);
  }
  s->owner.sndBufSize = p.socketSendBufSize;
  s->owner.rcvBufSize = p.socketRcvBufSize;
  // Points into the shared properties, so the address must stay in place while any session of the
  // family is alive.
  s->owner.bind_p = p.localAddrSet ? &p.localAddr : nullptr;
  s->owner.asyncDns = p.asyncDns;
  s->owner.compressionLevel = p.compressionLevel;
  _mqClient_session_syncDmfProps(s);
  if (_mqClient_subscriptionStorage_earlyInit(&s->subs, s) != MQCLIENT_OK) return bail();
  if (_mqClient_clientNameChange_init(s) != MQCLIENT_OK) return bail();
  if (_mqClient_setDefaultP2PTopic(s) != 0) return bail();
  if (parent == nullptr) {
    // Also marks which kinds of entries the hosts have, so it must come before the authentication
    // checks below.
    if (_mqClient_handleHostProperty(s, hostList.c_str()) != MQCLIENT_OK) return bail();
    if (void (*seam)() = _mqClient_sessionCreateSeam_g.load()) seam();
    // The limit is known only after the host list has been read. Sessions with parked lists have
    // -1 here.
    _mqClient_condition_setTimeout(&s->shared_p->connectCond, s->connectWaitLimitMs);
    if (allocSlots(s) != MQCLIENT_OK) return bail();
  } else if (list != nullptr) {
    _mqClient_session_takeHostList(s, list);
  }
  // A later member of a family does not publish guaranteed messages: the
  // first child made for a host list is the family's publisher.
  if (parent != nullptr && parent->firstChild_p != nullptr) p.pubWindowSize = 0;
  // Must follow the change of the publish window above. The first child is not affected by it: a
  // child is linked to its parent at the very end, so the first one still finds firstChild_p null.
  if (_mqClient_session_createPubFlow(s) != MQCLIENT_OK) return bail();
  if (fullSetup) {
    // Could not be tested with the token check above, as the host list was not parsed then. One
    // plain host among several TLS hosts is enough to refuse the session.
    if (p.authenticationScheme == _MQCLIENT_AUTH_OAUTH2 && p.plainEntry) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s': OAuth2 Authentication is not supported on unsecured sessions", s->logName);
      return bail();
    }
    if (p.authenticationScheme == _MQCLIENT_AUTH_CLIENT_CERTIFICATE && p.plainEntry) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                         "Session '%s': Client Certificate Authentication is not supported on unsecured sessions",
                         s->logName);
      return bail();
    }
    if (p.tlsEntry && _mqClient_ssl_validateSessionProperties(s, &s->sslMem) != 0) return bail();
    // Loaded now, so a missing library fails the creation and not a later connect.
    if (p.authenticationScheme == _MQCLIENT_AUTH_GSS_KRB && _mqClient_gssKrb_loadLibrary(s->logName) != MQCLIENT_OK)
      return bail();
  }
  if (p.authenticationScheme == _MQCLIENT_AUTH_GSS_KRB)
    _mqClient_gssKrb_bind(&s->gss, s->logName, p.krbServiceName, p.krbMutualAuth);
  // A child borrows the in-memory credentials of its parent, which
  // outlives it.
  _mqClient_ssl_configFromSession(&s->sslConfig, s, parent != nullptr ? &parent->sslMem : &s->sslMem);
  _mqClient_channel_t &ch = s->channel;
  _mqClient_sslLayer_init(&ch.ssl, &s->sslConfig);
  _mqClient_proxy_init(&ch.proxy);
  ch.ws.maxContentLen = p.httpMaxContentLen;
  _mqClient_session_initWebProtocols(s);
  const _mqClient_httpSettings_t http = {p.httpVersion, p.httpExtraHeaderContent, p.httpMaxContentLen,
                                         p.httpSwitchChannels, p.httpDestroyTimeoutMs};
  if (_mqClient_http_init(&ch.http, &s->owner, &s->sslConfig, p.tcpNoDelay, &http) != MQCLIENT_OK) return bail();
  if (_mqClient_webSocket_init(&ch.ws, &s->owner, ch.name, p.httpWsMask, p.httpVersion, p.httpExtraHeaderContent) !=
      MQCLIENT_OK)
    return bail();
  // The channel's functions find their session through this pointer, among them those that combine
  // messages of several senders.
  ch.session_p = s;
  _mqClient_transportProtocolName(s);
  _mqClient_socket_init(&ch.socket, p.tcpNoDelay);
  _mqClient_condition_init(_MQCLIENT_COND_CAN_SEND, &ch.sendCond, s, &s->shared_p->mutex, MQCLIENT_LOG_NOTICE);
  _mqClient_condition_setTimeout(&ch.sendCond, p.writeTimeoutMs);
  if (p.compressionLevel > 0 &&
      _mqClient_compression_init(&ch.zip, &s->owner, ch.name, (uint32_t)p.rxDecompressBufferSize) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory (%u bytes) for session receive buffer",
                       (unsigned)p.rxDecompressBufferSize);
    return bail();
  }
  // The flush of a destroy or disconnect waits no longer than a write may.
  if (p.compressionLevel > 0)
    ch.zip.flushCondition.timeoutMs = p.writeTimeoutMs < 10000 ? p.writeTimeoutMs : 10000;
  if (_mqClient_subscriptionStorage_init(&s->subs, p.reapplySubscriptions, (uint32_t)p.subConfirmTimeoutMs,
                                         c->timeResMs, nullptr) != MQCLIENT_OK)
    return bail();
  if (_mqClient_flowInfo_init(s) != 0) return bail();
  if (_mqClient_dmf_initParser(&ch.parser, &s->dmf, _mqClient_clientRxCallback, 1, MQCLIENT_LOG_ERROR,
                               "ClientdataParser") != 0)
    return bail();
  ch.parserInit = true;
  // Comes after the parent's own setup because children copy its callbacks and retry counts and
  // borrow its credentials. If it fails, children already linked are freed together with the
  // parent.
  if (parent == nullptr && _mqClient_session_createChildren(s) != MQCLIENT_OK) return bail();
  // A second look: resolving host names can take a while, and the context's destroy may have begun
  // since holdContext checked. The context itself cannot vanish meanwhile, as it counts this
  // creation.
  _MQCLIENT_MUTEX_LOCK(&c->mutex);
  bool destroying = c->destroying;
  _MQCLIENT_MUTEX_UNLOCK(&c->mutex);
  if (destroying) {
    fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Bad context pointer '%p' in mqClient_session_create as context is being destroyed",
         context);
    return bail();
  }
  if (parent != nullptr) {
    // Not on the context's list: the top-level session destroys its
    // children before it goes.
    _mqClient_session_linkChild(parent, s);
  } else {
    s->link.session_p = s;
    s->link.claim = contextClaimsSession;
    s->link.destroy = contextDestroysSession;
    // The last step that matters to others: until now the context's list did not hold the session,
    // so none of the failures above had to take it off.
    _mqClient_context_addSession(c, &s->link);
  }
  *out_pp = s;
  return MQCLIENT_OK;
}

namespace {

// The context, counting one more live session, or NULL (the error stored).
// Its destroy marks it under the global mutex and then waits for its live
// sessions, so a context found here unmarked stays until this creation
// ends.
_mqClient_context_t *holdContext(mqClient_opaqueContext context) {
  _mqClient_globalInfo_t &g = _mqClient_globalInfo_g;
  _MQCLIENT_MUTEX_LOCK(&g.globalMutex);
  _mqClient_context_t *c = _mqClient_contextLookup(context);
  bool destroying = c != nullptr && c->destroying;
  // Done under the same lock as the check. If the lock were let go in between, a destroy could
  // start and find no session to wait for.
  if (c != nullptr && !destroying) _mqClient_context_sessionComing(c);
  _MQCLIENT_MUTEX_UNLOCK(&g.globalMutex);
  if (c == nullptr) {
    fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Bad context pointer '%p' in mqClient_session_create", context);
    return nullptr;
  }
  if (destroying) {
    fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR,
         "Bad context pointer '%p' in mqClient_session_create as context is being destroyed", context);
    return nullptr;
  }
  return c;
}

// The creation's work once the context counts it.
mqClient_returnCode_t createHeld(mqClient_propertyArray props, _mqClient_context_t *c, mqClient_opaqueContext context,
                                 mqClient_opaqueSession *session_p, mqClient_sessionFuncInfo_t *funcInfo_p,
                                 size_t funcInfoSize, const _mqClient_ssl_memCredentials_t *given_p) {
  // A zeroed local copy, so a caller with the shorter legacy structure leaves the members it does
  // not know at null, and the changes below do not touch the caller's structure.
  mqClient_sessionFuncInfo_t info;
  memset(&info, 0, sizeof info);
  if (funcInfoSize == sizeof(mqClient_sessionFuncInfo_t)) {
    info = *funcInfo_p;
  } else if (funcInfoSize == MQCLIENT_SESSION_FUNC_INFO_LEGACY_SIZE) {
    // The legacy structure is taken as a leading part of the present one, so its members must keep
    // their places. A size that matches neither layout is refused.
    memcpy(&info, funcInfo_p, MQCLIENT_SESSION_FUNC_INFO_LEGACY_SIZE);
  } else {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Function information data is not correct (received %d, expected %d) in mqClient_session_create",
                       (int)funcInfoSize, (int)sizeof(mqClient_sessionFuncInfo_t));
    return MQCLIENT_FAIL;
  }
  // With both receive callbacks given, the older one wins and the other is dropped; with neither,
  // the creation fails.
  if (info.rxInfo.callback_p != nullptr) {
    info.rxMsgInfo.callback_p = nullptr;
  } else if (info.rxMsgInfo.callback_p == nullptr) {
    return (mqClient_returnCode_t)fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Null rx callback pointer in mqClient_session_create");
  }
  if (info.eventInfo.callback_p == nullptr)
    return (mqClient_returnCode_t)fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Null event callback pointer in mqClient_session_create");
  _mqClient_session_t *s = nullptr;
  if (_mqClient_session_createInternal(props, c, context, &info, nullptr, nullptr, "mqClient_session_create", true,
                                       &s, given_p) != MQCLIENT_OK)
    return MQCLIENT_FAIL;
  *session_p = s->handle;
  return MQCLIENT_OK;
}

}  // namespace

// The plain public entry passes no in-memory credentials, so the session relies on its properties
// alone.
extern "C" mqClient_returnCode_t mqClient_session_create(mqClient_propertyArray props, mqClient_opaqueContext context,
                                                         mqClient_opaqueSession *session_p,
                                                         mqClient_sessionFuncInfo_t *funcInfo_p, size_t funcInfoSize) {
  return _mqClient_session_create(props, context, session_p, funcInfo_p, funcInfoSize, nullptr, nullptr, 0, nullptr, 0);
}

mqClient_returnCode_t _mqClient_session_create(mqClient_propertyArray props, mqClient_opaqueContext context,
                                               mqClient_opaqueSession *session_p,
                                               mqClient_sessionFuncInfo_t *funcInfo_p, size_t funcInfoSize,
                                               const _mqClient_ssl_clientCredentials_t *client_p,
                                               const _mqClient_ssl_ASN1Data_t *trust_p, uint32_t numTrust,
                                               const _mqClient_ssl_ASN1Data_t *chain_p, uint32_t numChain) {
  if (!_mqClient_isInitialized()) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INIT_NOT_CALLED, MQCLIENT_LOG_WARNING,
                       "mqClient_initialize was not called before mqClient_session_create");
    return MQCLIENT_FAIL;
  }
  if (session_p == nullptr) return (mqClient_returnCode_t)fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Null session reference in mqClient_session_create");
  *session_p = nullptr;
  if (funcInfo_p == nullptr)
    return (mqClient_returnCode_t)fail(MQCLIENT_SUBCODE_PARAM_NULL_PTR, "Null function information pointer in mqClient_session_create");
  // The returns above this need no clean-up. Once it succeeds, each way out must either keep the
  // count for the finished session or give it back, which is why the rest of the work sits in
  // createHeld with a single exit here.
  _mqClient_context_t *c = holdContext(context);
  if (c == nullptr) return MQCLIENT_FAIL;
  // From here the creation counts as a live session of the context, whose
  // destroy waits for it; a creation that fails lets it go.
  // A view of the caller's credentials; the session copies what it keeps.
  _mqClient_ssl_memCredentials_t given{};
  given.trust_p = const_cast<_mqClient_ssl_ASN1Data_t *>(trust_p);
  // A count that comes with a null array is treated as 0, so the copy is never told to read from a
  // null pointer. The chain below is handled alike.
  given.numTrust = trust_p != nullptr ? numTrust : 0;
  if (client_p != nullptr) given.client = *client_p;
  given.chain_p = const_cast<_mqClient_ssl_ASN1Data_t *>(chain_p);
  given.numChain = chain_p != nullptr ? numChain : 0;
  // If nothing was really given, createHeld gets null instead of an empty view, and the copy step
  // is left out.
  const bool any = given.numTrust > 0 || given.client.keyType != 0 || given.numChain > 0;
  mqClient_returnCode_t rc = createHeld(props, c, context, session_p, funcInfo_p, funcInfoSize, any ? &given : nullptr);
  if (rc != MQCLIENT_OK) _mqClient_context_sessionGone(c);
  return rc;
}
