// Kerberos authentication of a session (see mqClientGssKrb.h).
#include "mqClientGssKrb.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "mqClientDL.h"
#include "mqClientSessionInt.h"

// Bound when the process already has a GSS library; null otherwise.
#pragma weak GSS_C_NT_HOSTBASED_SERVICE
#pragma weak gss_import_name
#pragma weak gss_acquire_cred
#pragma weak gss_init_sec_context
#pragma weak gss_release_name
#pragma weak gss_release_buffer
#pragma weak gss_release_cred
#pragma weak gss_delete_sec_context
#pragma weak gss_accept_sec_context
#pragma weak gss_display_name
#pragma weak gss_display_status

namespace {

// GSS calls here go through this table, never directly. It starts with the weak symbols'
// addresses, which are null when the process has no GSS library; _mqClient_gssKrb_loadLibrary then
// replaces the whole table. That function must therefore succeed before a session starts a
// handshake or acquires credentials.
_mqClient_gssApi_t api_g = {&GSS_C_NT_HOSTBASED_SERVICE, gss_import_name,     gss_acquire_cred,
                            gss_init_sec_context,         gss_release_name,    gss_release_buffer,
                            gss_release_cred,             gss_delete_sec_context, gss_accept_sec_context,
                            gss_display_name,             gss_display_status};
std::mutex loadMutex_g;
// Atomic because _mqClient_gssKrb_free reads it without loadMutex_g. It becomes true only once
// api_g is ready for use, and never goes back to false.
std::atomic<bool> loaded_g{false};
_mqClient_dlLib_t *lib_g = nullptr;

// Size of one status text, ending zero included. _mqClient_gssKrb_statusText takes bare pointers
// and cannot check them, so both of its output buffers must be at least this large.
constexpr uint32_t kStatusTextSize = 256;

const char *sn(const _mqClient_gssKrb_t *g) { return g->sessionName_p ? g->sessionName_p : ""; }

// The service principal's host-based name: SESSION_KRB_SERVICE_NAME "@"
// host, in room for the host and 258 bytes; false (logged) when it does not
// fit.
bool serviceName(const _mqClient_gssKrb_t *g, const char *host, uint32_t hostLen, std::string *out) {
  // Leaves 256 bytes for the service name, one for the "@" and one for the ending zero. With a
  // 10-byte host the size is 268: a 256-byte service name gives n = 267 and fits, while 257 bytes
  // gives 268 and is refused.
  size_t size = (size_t)hostLen + 258;
  out->assign(size, '\0');
  // The precision bounds the read of host by hostLen, so host needs no ending zero.
  int n = snprintf(out->data(), size, "%s@%.*s", g->serviceName_p ? g->serviceName_p : "", (int)hostLen, host);
  if (n < 0 || (size_t)n >= size) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Session '%s': Failed to build the service name for host '%.*s'.", sn(g),
                 (int)hostLen, host);
    return false;
  }
  // Cuts the unused padding, so that size() is the text length; callers pass it to the GSS-API as
  // the length of the name.
  out->resize((size_t)n);
  return true;
}

// The GSS library allocated the token, so it must go back through gss_release_buffer. With no
// token held this makes no GSS call, and resetting both fields makes a second call harmless.
void releaseOutputToken(_mqClient_gssKrb_t *g) {
  if (g->outputToken.value != nullptr) {
    OM_uint32 minor = 0;
    api_g.releaseBuffer(&minor, &g->outputToken);
  }
  g->outputToken.value = nullptr;
  g->outputToken.length = 0;
}

// One initiator step with the input token (GSS_C_NO_BUFFER for the first).
OM_uint32 initStep(_mqClient_gssKrb_t *g, gss_buffer_t input, OM_uint32 *minor_p) {
  // The context goes in by address: the first step creates it and a later step continues it, so
  // target name and flags must stay in g between steps. The output token is overwritten, so an old
  // one has to be released before this call.
  return api_g.initSecContext(minor_p, GSS_C_NO_CREDENTIAL, &g->context, g->targetName, GSS_C_NO_OID, g->reqFlags,
                              0, GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, &g->outputToken, nullptr, nullptr);
}

}  // namespace

// Symbols are resolved into a local table, and *api and *lib_pp are written only when all were
// found; on failure both keep their former values. Returns 0 or -1.
int _mqClient_gssKrb_loadSymbols(_mqClient_gssApi_t *api, const char *path, _mqClient_dlLib_t **lib_pp) {
  _mqClient_gssApi_t got{};
  // The first entry is a variable, not a function: its slot receives the variable's address, which
  // is why the name type is later read as *api_g.hostBasedService_p.
  const _mqClient_dlSymbol_t table[] = {
      {"GSS_C_NT_HOSTBASED_SERVICE", reinterpret_cast<_mqClient_dlFunc *>(&got.hostBasedService_p), 0},
      {"gss_import_name", reinterpret_cast<_mqClient_dlFunc *>(&got.importName), 0},
      {"gss_acquire_cred", reinterpret_cast<_mqClient_dlFunc *>(&got.acquireCred), 0},
      {"gss_init_sec_context", reinterpret_cast<_mqClient_dlFunc *>(&got.initSecContext), 0},
      {"gss_release_name", reinterpret_cast<_mqClient_dlFunc *>(&got.releaseName), 0},
      {"gss_release_buffer", reinterpret_cast<_mqClient_dlFunc *>(&got.releaseBuffer), 0},
      {"gss_release_cred", reinterpret_cast<_mqClient_dlFunc *>(&got.releaseCred), 0},
      {"gss_delete_sec_context", reinterpret_cast<_mqClient_dlFunc *>(&got.deleteSecContext), 0},
      {"gss_accept_sec_context", reinterpret_cast<_mqClient_dlFunc *>(&got.acceptSecContext), 0},
      {"gss_display_name", reinterpret_cast<_mqClient_dlFunc *>(&got.displayName), 0},
      {"gss_display_status", reinterpret_cast<_mqClient_dlFunc *>(&got.displayStatus), 0},
  };
  _mqClient_dlLib_t *lib = nullptr;
  if (_mqClient_dlLoadSymbols(&lib, path, table, sizeof table / sizeof table[0]) != 0) {
    // A library without every symbol is not kept half-bound.
    _mqClient_dlClose(lib);
    return -1;
  }
  *api = got;
  *lib_pp = lib;
  return 0;
}

// Can be called for each session: the lock lets one thread do the loading, and later calls return
// at once. After a failure loaded_g is still false, so the next call tries again.
int _mqClient_gssKrb_loadLibrary(const char *sessionName) {
  std::lock_guard<std::mutex> lock(loadMutex_g);
  if (loaded_g) return MQCLIENT_OK;
  // The process already brought a GSS library, so the addresses api_g started with are usable and
  // nothing needs opening.
  if (gss_init_sec_context != nullptr && api_g.initSecContext != nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_gss_init_sec_context defined, assuming symbols do not need to be dynamically loaded");
    loaded_g = true;
    return MQCLIENT_OK;
  }
  const char *name = _mqClient_globalInfo_g.gssKrbLibName;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Loading GSS Kerberos library '%s due to sesstion '%s'", name, sessionName);
  // The library stays open for the rest of the process.
  if (_mqClient_gssKrb_loadSymbols(&api_g, name, &lib_g) != 0) return MQCLIENT_FAIL;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "Dynamically loaded %s", name);
  loaded_g = true;
  return MQCLIENT_OK;
}

// Zeroes the state without releasing anything. Use it on new memory or after
// _mqClient_gssKrb_free, otherwise handles still held in g are lost.
void _mqClient_gssKrb_clear(_mqClient_gssKrb_t *g) { memset(g, 0, sizeof *g); }

// Stores the pointers, not copies, so both strings must outlive g or be bound again. Null names
// are tolerated and read as empty text.
void _mqClient_gssKrb_bind(_mqClient_gssKrb_t *g, const char *sessionName, const char *serviceName,
                           bool mutualAuth) {
  g->sessionName_p = sessionName;
  g->serviceName_p = serviceName;
  g->mutualAuth = mutualAuth;
}

void _mqClient_gssKrb_statusText(OM_uint32 major, OM_uint32 minor, char *majorText, char *minorText) {
  struct {
    OM_uint32 status;
    int type;
    char *out;
  } parts[] = {{major, GSS_C_GSS_CODE, majorText}, {minor, GSS_C_MECH_CODE, minorText}};
  // Major and minor codes belong to different code spaces, so each is looked up with its own type
  // and written to its own buffer.
  for (auto &part : parts) {
    part.out[0] = '\0';
    size_t used = 0;
    OM_uint32 msgCtx = 0;
    // gss_display_status gives one message per call and keeps msgCtx nonzero while more remain.
    // Messages are joined with no separator; if a call fails, the text gathered so far stands.
    do {
      OM_uint32 min = 0;
      gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
      if (api_g.displayStatus(&min, part.status, part.type, GSS_C_NO_OID, &msgCtx, &msg) != GSS_S_COMPLETE) break;
      // One byte is held back for the ending zero. With 250 bytes used, room is 5, so a 20-byte
      // message is cut to 5; after that room is 0, and further messages are fetched and released
      // but add nothing.
      size_t room = kStatusTextSize - 1 - used;
      size_t n = msg.length < room ? msg.length : room;
      memcpy(part.out + used, msg.value, n);
      used += n;
      part.out[used] = '\0';
      api_g.releaseBuffer(&min, &msg);
    } while (msgCtx != 0);
  }
}

// Drops what one handshake left in g: context, target name and output token. Each part is tested
// first, so an empty state passes through without a GSS call. The credential is left alone, since
// it must outlast single handshakes.
int _mqClient_gssKrb_cleanUpSecContext(_mqClient_gssKrb_t *g) {
  if (g->context != GSS_C_NO_CONTEXT) {
    OM_uint32 minor = 0;
    OM_uint32 major = api_g.deleteSecContext(&minor, &g->context, GSS_C_NO_BUFFER);
    if (GSS_ERROR(major)) {
      char majText[kStatusTextSize], minText[kStatusTextSize];
      _mqClient_gssKrb_statusText(major, minor, majText, minText);
      MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "gss_delete_sec_context error ('%s', '%s'),  session '%s'", majText,
                   minText, sn(g));
      // Returns before the target name and token are touched, so they remain in g along with the
      // failure.
      return MQCLIENT_FAIL;
    }
    g->context = GSS_C_NO_CONTEXT;
  }
  if (g->targetName != GSS_C_NO_NAME) {
    OM_uint32 minor = 0;
    api_g.releaseName(&minor, &g->targetName);
    g->targetName = GSS_C_NO_NAME;
  }
  releaseOutputToken(g);
  return MQCLIENT_OK;
}

// Final release of a session's state, and besides _mqClient_gssKrb_acquireServiceCreds the one
// place that gives up the credential.
void _mqClient_gssKrb_free(_mqClient_gssKrb_t *g) {
  if (!loaded_g) return;  // nothing of the GSS-API was ever used
  _mqClient_gssKrb_cleanUpSecContext(g);
  if (g->credential != GSS_C_NO_CREDENTIAL) {
    OM_uint32 minor = 0;
    api_g.releaseCred(&minor, &g->credential);
    g->credential = GSS_C_NO_CREDENTIAL;
  }
}

// Starts the initiator side: builds and imports the service name, then runs the first step. On
// success the token to send waits in g for _mqClient_gssKrb_getToken, and the peer's answer goes
// to _mqClient_gssKrb_processResponseToken.
int _mqClient_gssKrb_initSecContext(_mqClient_gssKrb_t *g, const char *host, uint32_t hostLen) {
  // A context left from an earlier attempt has to go first, or initStep would continue it instead
  // of starting a new one.
  if (_mqClient_gssKrb_cleanUpSecContext(g) != MQCLIENT_OK) {
    MQCLIENT_LOG(MQCLIENT_LOG_WARNING, "Session '%s': _mqClient_gssKrb_cleanUpSecContext () '%.*s'.", sn(g),
                 (int)hostLen, host);
    return MQCLIENT_FAIL;
  }
  // Kept in g so that the second step, run from _mqClient_gssKrb_processResponseToken, asks for
  // the same flags as the first.
  g->reqFlags = g->mutualAuth ? GSS_C_MUTUAL_FLAG : 0;
  std::string name;
  if (!serviceName(g, host, hostLen, &name)) return MQCLIENT_FAIL;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_gssKrb_initSecContext: host name '%.*s', service name '%s'", (int)hostLen,
               host, name.c_str());
  char majText[kStatusTextSize], minText[kStatusTextSize];
  OM_uint32 minor = 0;
  gss_buffer_desc nameBuf = {name.size(), name.data()};
  OM_uint32 major = api_g.importName(&minor, &nameBuf, *api_g.hostBasedService_p, &g->targetName);
  if (GSS_ERROR(major)) {
    _mqClient_gssKrb_statusText(major, minor, majText, minText);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_WARNING,
                       "gss_import_name error ('%s', '%s'), on session '%s'", majText, minText, sn(g));
    return MQCLIENT_FAIL;
  }
  major = initStep(g, GSS_C_NO_BUFFER, &minor);
  // Both results are good here: complete means this side is finished, continue means it expects a
  // token back. The value is saved because it decides how the response is judged.
  if (major == GSS_S_COMPLETE || major == GSS_S_CONTINUE_NEEDED) {
    g->lastMajor = major;
    return MQCLIENT_OK;
  }
  _mqClient_gssKrb_statusText(major, minor, majText, minText);
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_WARNING,
                     "_gss_init_sec_context error ('%s', '%s'), serviceName '%s', on session '%s'", majText, minText,
                     name.c_str(), sn(g));
  return MQCLIENT_FAIL;
}

// Lends the token rather than giving it away: the pointer is good only until the output token is
// released, by the next response, accept or cleanup. With no token it returns -1 and leaves the
// outputs unset.
int _mqClient_gssKrb_getToken(_mqClient_gssKrb_t *g, const char **token_pp, uint32_t *len_p) {
  if (g->outputToken.value == nullptr || g->outputToken.length == 0) return -1;
  *token_pp = static_cast<const char *>(g->outputToken.value);
  *len_p = (uint32_t)g->outputToken.length;
  return 0;
}

int _mqClient_gssKrb_processResponseToken(_mqClient_gssKrb_t *g, const char *token, uint32_t len,
                                          const char *connection) {
  // An empty response is fine without mutual authentication, and the cleanup result is returned.
  // With it, the peer had to prove itself by a token, so the login fails. The context is dropped
  // in both cases.
  if (token == nullptr || len == 0) {
    int rc = _mqClient_gssKrb_cleanUpSecContext(g);
    if (!g->mutualAuth) return rc;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_WARNING,
                       "empty token rejected by API on session '%s'", sn(g));
    return MQCLIENT_FAIL;
  }
  // The token sent earlier is done with, and initStep below needs the field free for its own
  // output.
  releaseOutputToken(g);
  if (g->lastMajor == GSS_S_CONTINUE_NEEDED && g->mutualAuth) {
    OM_uint32 minor = 0;
    gss_buffer_desc in = {len, const_cast<char *>(token)};
    OM_uint32 major = initStep(g, &in, &minor);
    // Only a complete result is accepted. A request for yet another round counts as a rejection,
    // so the initiator takes two steps at most.
    if (major == GSS_S_COMPLETE) return _mqClient_gssKrb_cleanUpSecContext(g);
    char majText[kStatusTextSize], minText[kStatusTextSize];
    _mqClient_gssKrb_statusText(major, minor, majText, minText);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_INFO,
                       "gss_init_sec_context token rejected by API ('%s', '%s'), on session '%s'", majText, minText,
                       sn(g));
    return MQCLIENT_FAIL;
  }
  // Without mutual authentication the first step already completed the context, so only cleanup
  // remains.
  if (g->lastMajor == GSS_S_COMPLETE && !g->mutualAuth) return _mqClient_gssKrb_cleanUpSecContext(g);
  // Reached when the saved result and the mode disagree, for example mutual authentication
  // requested but the context complete after the first step, or a continue result without mutual
  // authentication.
  MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_INFO,
                     "Token rejected by API on session '%s', connection '%s', rc=%d, mutual=%d", sn(g),
                     connection ? connection : "", (int)g->lastMajor, (int)g->mutualAuth);
  _mqClient_gssKrb_cleanUpSecContext(g);
  return MQCLIENT_FAIL;
}

// Prepares the accepting side: gets the credential for the service name on this host and keeps it
// in g, where _mqClient_gssKrb_acceptSecContext uses it for later logins.
int _mqClient_gssKrb_acquireServiceCreds(_mqClient_gssKrb_t *g, const char *host, uint32_t hostLen) {
  if (_mqClient_gssKrb_cleanUpSecContext(g) != MQCLIENT_OK) return MQCLIENT_FAIL;
  std::string name;
  if (!serviceName(g, host, hostLen, &name)) return MQCLIENT_FAIL;
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_gssKrb_acquireServiceCreds: hostName '%.*s', service name '%s'",
               (int)hostLen, host, name.c_str());
  char majText[kStatusTextSize], minText[kStatusTextSize];
  OM_uint32 minor = 0;
  gss_name_t svc = GSS_C_NO_NAME;
  gss_buffer_desc nameBuf = {name.size() + 1, name.data()};  // with its zero byte
  OM_uint32 major = api_g.importName(&minor, &nameBuf, *api_g.hostBasedService_p, &svc);
  if (GSS_ERROR(major)) {
    _mqClient_gssKrb_statusText(major, minor, majText, minText);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "gss_import_name error ('%s', '%s'), session '%s'", majText, minText, sn(g));
    return MQCLIENT_FAIL;
  }
  if (g->credential != GSS_C_NO_CREDENTIAL) {
    // A new listen entry replaces the credential of the previous one.
    OM_uint32 m = 0;
    api_g.releaseCred(&m, &g->credential);
    g->credential = GSS_C_NO_CREDENTIAL;
  }
  major = api_g.acquireCred(&minor, svc, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &g->credential, nullptr,
                            nullptr);
  OM_uint32 m = 0;
  // Released before the result is checked, so success and failure both free the name. The separate
  // m keeps minor intact for the error text below.
  api_g.releaseName(&m, &svc);
  if (GSS_ERROR(major)) {
    _mqClient_gssKrb_statusText(major, minor, majText, minText);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "gss_acquire_cred error '(%s', '%s'), session '%s'", majText, minText, sn(g));
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// Accepts a peer in a single round. The context is local and deleted before returning, as only the
// outcome matters; g keeps just the reply token, which _mqClient_gssKrb_getToken can then hand
// out.
int _mqClient_gssKrb_acceptSecContext(_mqClient_gssKrb_t *g, const char *token, uint32_t len) {
  MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_gssKrb_acceptSecContext: session '%s'", sn(g));
  releaseOutputToken(g);
  char majText[kStatusTextSize], minText[kStatusTextSize];
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
  gss_name_t source = GSS_C_NO_NAME;
  gss_buffer_desc in = {len, const_cast<char *>(token)};
  OM_uint32 flags = 0;
  OM_uint32 major = api_g.acceptSecContext(&minor, &ctx, g->credential, &in, GSS_C_NO_CHANNEL_BINDINGS, &source,
                                           nullptr, &g->outputToken, &flags, nullptr, nullptr);
  // Stricter than GSS_ERROR, which does not count a continue result as an error.
  if (major != GSS_S_COMPLETE) {
    _mqClient_gssKrb_statusText(major, minor, majText, minText);
    OM_uint32 m = 0;
    // A context that wants another round is not one this login can finish.
    if (ctx != GSS_C_NO_CONTEXT) api_g.deleteSecContext(&m, &ctx, GSS_C_NO_BUFFER);
    if (source != GSS_C_NO_NAME) api_g.releaseName(&m, &source);
    releaseOutputToken(g);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_INFO,
                       "gss_accept_sec_context error ('%s', '%s'), on session '%s'", majText, minText, sn(g));
    return MQCLIENT_FAIL;
  }
  // The peer's name is looked up only for the log, so the call is skipped when that level is off,
  // and a failed lookup does not fail the login.
  if (MQCLIENT_LOG_IS_ON(MQCLIENT_LOG_INFO)) {
    OM_uint32 m = 0;
    gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
    if (api_g.displayName(&m, source, &shown, nullptr) == GSS_S_COMPLETE) {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "gss_accept_sec_context: Accepted credentials for '%.*s'", (int)shown.length,
                   static_cast<const char *>(shown.value));
      api_g.releaseBuffer(&m, &shown);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "gss_accept_sec_context: Accepted credentials - Unable to determine name");
    }
  }
  OM_uint32 m = 0;
  api_g.releaseName(&m, &source);
  // The reply token is a separate buffer and survives this delete. A failed delete still fails the
  // login.
  major = api_g.deleteSecContext(&minor, &ctx, GSS_C_NO_BUFFER);
  if (GSS_ERROR(major)) {
    _mqClient_gssKrb_statusText(major, minor, majText, minText);
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LOGIN_FAILURE, MQCLIENT_LOG_WARNING,
                       "gss_delete_sec_context error ('%s', '%s'), on session '%s'", majText, minText, sn(g));
    return MQCLIENT_FAIL;
  }
  return MQCLIENT_OK;
}

// ---- the codec's hooks ----

namespace {

// Relies on hooks.user_p pointing to the _mqClient_session_t that owns this codec session; the
// cast cannot check it.
_mqClient_gssKrb_t *stateOf(_mqClient_dmfSession_t *d) {
  return &static_cast<_mqClient_session_t *>(d->hooks.user_p)->gss;
}

int hookGetToken(_mqClient_dmfSession_t *d, const char **token_pp, uint32_t *len_p) {
  return _mqClient_gssKrb_getToken(stateOf(d), token_pp, len_p);
}

// Needs the whole session, not just its GSS state, because the connection description goes into
// the rejection message.
int hookProcessResponse(_mqClient_dmfSession_t *d, const char *token, uint32_t len) {
  auto *s = static_cast<_mqClient_session_t *>(d->hooks.user_p);
  return _mqClient_gssKrb_processResponseToken(&s->gss, token, len, _mqClient_getSessionDescription(s));
}

int hookAccept(_mqClient_dmfSession_t *d, const char *token, uint32_t len) {
  return _mqClient_gssKrb_acceptSecContext(stateOf(d), token, len);
}

}  // namespace

// Sets only the three GSS callbacks. user_p is not set here, yet it must be in place before any of
// them runs.
void _mqClient_gssKrb_installDmfHooks(_mqClient_dmfHooks_t *hooks) {
  hooks->gssGetToken = hookGetToken;
  hooks->gssProcessResponseToken = hookProcessResponse;
  hooks->gssAcceptSecContext = hookAccept;
}
