// The session's side of TLS: the settings record filled from the session's
// property block, and the property check of a session with a TLS host.
// Kept apart from mqClientSSL.cpp so that the contexts and the layer can be
// driven without a session.
#include "mqClientSSL.h"
#include "mqClientSessionInt.h"

void _mqClient_ssl_configFromSession(_mqClient_sslConfig_t *c, _mqClient_session_t *s,
                                     const _mqClient_ssl_memCredentials_t *mem_p) {
  _mqClient_ssl_configDefaults(c);
  const _mqClient_sessionProps_t &p = s->shared_p->props;
  c->sessionName_p = s->logName;
  c->validateCertificate = p.sslValidateCertificate;
  c->validateDate = p.sslValidateCertificateDate;
  c->validateHost = p.sslValidateCertificateHost;
  c->securityLevel = p.opensslSecurityLevel;
  c->maxChainDepth = p.sslMaxChainDepth;
  c->cipherSuites_p = p.sslCipherSuites;
  c->trustStoreDir_p = p.sslTrustStoreDir;
  c->trustedCommonNames_p = p.sslTrustedCommonNameList;
  c->protocolSet = p.sslProtocolSet;
  c->protocolMask = p.sslProtocolMask;
  c->excludedSet = p.sslExcludedProtocolsSet;
  c->excludedMask = p.sslExcludedProtocolsMask;
  c->certFile_p = p.sslClientCertificateFile;
  c->keyFile_p = p.sslClientPrivateKeyFile;
  c->keyPassword_p = p.sslClientPrivateKeyFilePassword;
  c->psk_p = p.sslClientPsk;
  c->downgradeTo = p.sslConnectionDowngradeTo;
  c->authScheme = p.authenticationScheme;
  c->username_p = p.username;
  c->vpnName_p = p.vpnName;
  c->mem_p = mem_p;
  // Every context is fresh and private to its connection, so loading
  // certificates needs no lock; the context mutex stays free for the loop.
  c->contextMutex_p = nullptr;
}

int _mqClient_ssl_validateSessionProperties(_mqClient_session_t *s, const _mqClient_ssl_memCredentials_t *mem_p) {
  _mqClient_sslConfig_t c;
  _mqClient_ssl_configFromSession(&c, s, mem_p);
  return _mqClient_ssl_validateConfig(&c);
}
