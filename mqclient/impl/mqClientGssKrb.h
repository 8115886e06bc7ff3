// Kerberos authentication of a session through the GSS-API: the initiator
// token of the login, the check of the router's answer (mutual
// authentication), and the acceptor side of a listening session.
//
// The GSS-API functions are referenced weakly: a process that has the GSS
// library loaded uses it as it is; otherwise the library named by the
// global property GLOBAL_GSS_KRB_LIB is opened once, when the first session
// that asks for Kerberos is created. Nothing here links the library, so a
// process that never uses Kerberos never needs it.
#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>

#include "mqClientDL.h"
#include "mqClientDmf.h"

// The GSS state of one session. All handles are GSS_C_NO_* between
// exchanges; the output token is owned by the GSS library.
typedef struct _mqClient_gssKrb {
  gss_cred_id_t credential;  // acceptor credential of a listening session
  gss_ctx_id_t context;
  gss_name_t targetName;
  OM_uint32 reqFlags;  // GSS_C_MUTUAL_FLAG when mutual authentication is on
  gss_buffer_desc outputToken;
  OM_uint32 lastMajor;  // of the last initiator call: complete or continue needed
  // Bound at session creation: the names the log lines and the service
  // principal are made of, and whether the router must prove itself.
  const char *sessionName_p;
  const char *serviceName_p;
  bool mutualAuth;
} _mqClient_gssKrb_t;

// The GSS functions the module calls, each bound from the process or from
// the loaded library.
typedef struct _mqClient_gssApi {
  gss_OID *hostBasedService_p;  // address of GSS_C_NT_HOSTBASED_SERVICE
  decltype(&gss_import_name) importName;
  decltype(&gss_acquire_cred) acquireCred;
  decltype(&gss_init_sec_context) initSecContext;
  decltype(&gss_release_name) releaseName;
  decltype(&gss_release_buffer) releaseBuffer;
  decltype(&gss_release_cred) releaseCred;
  decltype(&gss_delete_sec_context) deleteSecContext;
  decltype(&gss_accept_sec_context) acceptSecContext;
  decltype(&gss_display_name) displayName;
  decltype(&gss_display_status) displayStatus;
} _mqClient_gssApi_t;

// Fills api from the library at path (all eleven symbols are needed) and
// hands the open library to *lib_pp (it must stay open while api is used).
// 0, or -1 with the last error set and nothing in api changed.
int _mqClient_gssKrb_loadSymbols(_mqClient_gssApi_t *api, const char *path, _mqClient_dlLib_t **lib_pp);

// Makes the GSS-API available for the rest of the process. OK, or FAIL
// (session creation then fails).
int _mqClient_gssKrb_loadLibrary(const char *sessionName);

void _mqClient_gssKrb_clear(_mqClient_gssKrb_t *g);
void _mqClient_gssKrb_bind(_mqClient_gssKrb_t *g, const char *sessionName, const char *serviceName,
                           bool mutualAuth);

// The initiator's first token for host (not zero-terminated).
int _mqClient_gssKrb_initSecContext(_mqClient_gssKrb_t *g, const char *host, uint32_t hostLen);
// 0 with the current output token, -1 when there is none.
int _mqClient_gssKrb_getToken(_mqClient_gssKrb_t *g, const char **token_pp, uint32_t *len_p);
// The router's answer to the login (token may be null). connection names
// the connection in the rejection text.
int _mqClient_gssKrb_processResponseToken(_mqClient_gssKrb_t *g, const char *token, uint32_t len,
                                          const char *connection);
int _mqClient_gssKrb_acquireServiceCreds(_mqClient_gssKrb_t *g, const char *host, uint32_t hostLen);
int _mqClient_gssKrb_acceptSecContext(_mqClient_gssKrb_t *g, const char *token, uint32_t len);
int _mqClient_gssKrb_cleanUpSecContext(_mqClient_gssKrb_t *g);
// The clean-up plus the acceptor credential: the session is going away.
void _mqClient_gssKrb_free(_mqClient_gssKrb_t *g);
void _mqClient_gssKrb_statusText(OM_uint32 major, OM_uint32 minor, char *majorText, char *minorText);

// The codec's Kerberos hooks (token of the login, check of the answer,
// acceptance of a peer's login), reaching the session through user_p.
void _mqClient_gssKrb_installDmfHooks(_mqClient_dmfHooks_t *hooks);
