// TLS contexts, connections and certificate checks. Everything that decides
// how an OpenSSL context and connection are configured, and what the
// router's certificate must satisfy, lives here; the TLS transport layer
// (transport/tlsLayer.cpp) only drives the connection.
//
// The settings arrive as one _mqClient_sslConfig_t, a flat record of plain
// values and borrowed texts. The session fills it from its property block
// (mqClientSSLSession.cpp); tests fill it directly, so nothing here needs a
// session to exist.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "mqClient.h"
#include "mqClientOS.h"

struct _mqClient_sslLayer;
struct _mqClient_session;

// Plain text gathered into one TLS record at most.
#define _MQCLIENT_SSL_TX_BUFFER_SIZE 16000
// Files loaded from a plain trust-store directory at most.
#define _MQCLIENT_SSL_MAX_TRUST_FILES 64

// Bits of SESSION_SSL_PROTOCOL and SESSION_SSL_EXCLUDED_PROTOCOLS.
#define _MQCLIENT_SSL_PROTO_SSLV3 1u
#define _MQCLIENT_SSL_PROTO_TLSV1 2u
#define _MQCLIENT_SSL_PROTO_TLSV1_1 4u
#define _MQCLIENT_SSL_PROTO_TLSV1_2 8u

// SESSION_AUTHENTICATION_SCHEME values this file acts on.
#define _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE 2
#define _MQCLIENT_SSL_AUTH_TLS_PSK 3

// One DER item: certificate or key bytes. Owned by whoever copied it.
typedef struct _mqClient_ssl_ASN1Data {
  unsigned char *bytes_p;
  size_t length;
} _mqClient_ssl_ASN1Data_t;

// In-memory client credentials. keyType is the OpenSSL key type of the
// private key (EVP_PKEY_RSA, EVP_PKEY_EC, ...); 0 means none are given.
typedef struct _mqClient_ssl_clientCredentials {
  int32_t keyType;
  _mqClient_ssl_ASN1Data_t cert;
  _mqClient_ssl_ASN1Data_t key;
} _mqClient_ssl_clientCredentials_t;

// Everything session creation copies instead of files: trust-store
// certificates, the client credentials and the client's chain. Owned by the
// session; _mqClient_ssl_memCredentials_free zeroes the key on the way out.
typedef struct _mqClient_ssl_memCredentials {
  _mqClient_ssl_ASN1Data_t *trust_p;
  uint32_t numTrust;
  _mqClient_ssl_clientCredentials_t client;
  _mqClient_ssl_ASN1Data_t *chain_p;
  uint32_t numChain;
} _mqClient_ssl_memCredentials_t;

// The TLS settings of one session. Texts are borrowed (NULL: not set) and
// must outlive every context and connection made from the record.
typedef struct _mqClient_sslConfig {
  const char *sessionName_p;  // log name of the session
  bool validateCertificate;   // SESSION_SSL_VALIDATE_CERTIFICATE
  bool validateDate;          // SESSION_SSL_VALIDATE_CERTIFICATE_DATE
  bool validateHost;          // SESSION_SSL_VALIDATE_CERTIFICATE_HOST
  int32_t securityLevel;      // SESSION_OPENSSL_SECURITY_LEVEL
  int32_t maxChainDepth;      // SESSION_SSL_MAX_CHAIN_DEPTH
  const char *cipherSuites_p;
  const char *trustStoreDir_p;  // "hashed:<dir>" for a hashed lookup directory
  const char *trustedCommonNames_p;
  bool protocolSet;  // SESSION_SSL_PROTOCOL given
  uint32_t protocolMask;
  bool excludedSet;  // SESSION_SSL_EXCLUDED_PROTOCOLS given
  uint32_t excludedMask;
  const char *certFile_p;     // client (or server) certificate chain, PEM
  const char *keyFile_p;      // its private key, PEM
  const char *keyPassword_p;  // secret: never logged
  const char *psk_p;          // Base64; secret: never logged
  // SESSION_SSL_CONNECTION_DOWNGRADE_TO: -1 none, 0 plain text. Only the
  // caller's own property array may set it; the layer refuses a downgrade
  // command otherwise.
  int32_t downgradeTo;
  int32_t authScheme;  // SESSION_AUTHENTICATION_SCHEME
  const char *username_p;
  const char *vpnName_p;
  const _mqClient_ssl_memCredentials_t *mem_p;  // NULL: none
  _mqClient_mutex_t *contextMutex_p;            // serialises certificate loading; NULL: none
} _mqClient_sslConfig_t;

// The defaults of the session properties: every check on, level 1, depth 3.
void _mqClient_ssl_configDefaults(_mqClient_sslConfig_t *c);

// The check made when a session with a TLS host is created. 0 or -1; each
// failing check is logged and stored as the last error, later ones win.
int _mqClient_ssl_validateConfig(const _mqClient_sslConfig_t *c);

// ---- in-memory credentials ----
int _mqClient_ssl_ASN1Data_deepCopy(_mqClient_ssl_ASN1Data_t *dst, const _mqClient_ssl_ASN1Data_t *src);
int _mqClient_ssl_clientCredentials_deepCopy(_mqClient_ssl_clientCredentials_t *dst,
                                             const _mqClient_ssl_clientCredentials_t *src);
void _mqClient_ssl_ASN1Data_free(_mqClient_ssl_ASN1Data_t *item, bool zeroFirst);
// Frees the certificate, zeroes then frees the key, clears the record.
void _mqClient_ssl_freeSecretData(_mqClient_ssl_clientCredentials_t *creds);
// Copies all three parts into dst (zero-filled first). 0 or -1 (nothing kept).
int _mqClient_ssl_memCredentials_copy(_mqClient_ssl_memCredentials_t *dst, const _mqClient_ssl_ASN1Data_t *trust_p,
                                      uint32_t numTrust, const _mqClient_ssl_clientCredentials_t *client_p,
                                      const _mqClient_ssl_ASN1Data_t *chain_p, uint32_t numChain);
void _mqClient_ssl_memCredentials_free(_mqClient_ssl_memCredentials_t *m);

// ---- contexts and connections (called by the TLS layer at open) ----
// A fresh context, or NULL. A trust-store or security-level failure still
// returns the context (the failure stays as the last error); see the .cpp.
SSL_CTX *_mqClient_ssl_createContext(const _mqClient_sslConfig_t *c, bool server);
// Creates layer->ssl_p from ctx. 0 or -1.
int _mqClient_ssl_createConnection(SSL_CTX *ctx, struct _mqClient_sslLayer *layer);
// The index under which every SSL object holds its layer data; -1 before
// the one-time initialisation.
int _mqClient_ssl_exDataIndex(void);

// ---- helpers shared with the layer ----
// "'<reason>' (0x<code>)" of the oldest queued OpenSSL error (taken off the
// queue), or "" when the queue is empty.
const char *_mqClient_ssl_errorText(char *buf, size_t size);
// Empties the OpenSSL error queue into the log, at most 99 lines.
void _mqClient_ssl_logErrorQueue(mqClient_logLevel_t level, const char *sessionName);
// True for the certificate verdicts that later handshake texts must not
// overwrite.
bool _mqClient_ssl_isCertificateVerdict(mqClient_subCode_t subCode);

// ---- OpenSSL callbacks ----
int _mqClient_ssl_verify_callback(int preverify, X509_STORE_CTX *store);
unsigned int _mqClient_ssl_psk_client_callback(SSL *ssl, const char *hint, char *identity, unsigned int maxIdentity,
                                               unsigned char *psk, unsigned int maxPsk);
int _mqClient_ssl_passwordCallback(char *buf, int size, int rwflag, void *user_p);

// ---- the session side (mqClientSSLSession.cpp) ----
// Fills c from the session's property block and in-memory credentials.
void _mqClient_ssl_configFromSession(_mqClient_sslConfig_t *c, struct _mqClient_session *s,
                                     const _mqClient_ssl_memCredentials_t *mem_p);
// The property check of a session whose host list holds a TLS entry.
int _mqClient_ssl_validateSessionProperties(struct _mqClient_session *s,
                                            const _mqClient_ssl_memCredentials_t *mem_p);
