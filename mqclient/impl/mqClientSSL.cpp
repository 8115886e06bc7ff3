// TLS contexts and connections: the one-time OpenSSL set-up, the property
// check made at session creation, the trust store, client certificates and
// pre-shared keys, and the callback that judges the router's certificate.
//
// Safe defaults: the peer certificate and its host name are verified, a
// session that names no trust store trusts the system's (OpenSSL's default
// paths, /etc/ssl/certs on Debian), TLS 1.2 is the lowest version ever
// offered, and cipher lists never admit RC4, DES, 3DES, export, MD5 or
// unauthenticated suites, whatever the caller gives.
#include "mqClientSSL.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mqClientDmf.h"
#include "mqClientLog.h"
#include "mqClientSocket.h"
#include "transport/tlsLayer.h"

namespace {

// Forward secrecy and AEAD first; the PSK suites are added only for a
// pre-shared-key session. TLS 1.3 suites are OpenSSL's own and always on.
const char kDefaultCipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256";
// The leading ':' lets this list be appended straight to kDefaultCipherList without building a
// separator; the list below relies on the same.
const char kPskCipherList[] = ":ECDHE-PSK-CHACHA20-POLY1305:PSK-AES256-GCM-SHA384:PSK-AES128-GCM-SHA256";
// Appended to every list, given or default: these never negotiate.
const char kNeverCiphers[] = ":!aNULL:!eNULL:!EXPORT:!RC4:!DES:!3DES:!MD5";

// Guards the two globals below while globalInit fills them. The callbacks read exIndex_g without
// the lock: createContext runs globalInit before it makes a context, so the index is settled
// before a connection made from that context can call back.
_mqClient_mutex_t globalMutex_g = _MQCLIENT_MUTEX_STATIC_INIT;
bool initialised_g = false;
// The slot in which createConnection hangs its layer on the SSL object and in which the callbacks
// find it again; -1 until globalInit has reserved it.
int exIndex_g = -1;

// Gives "" rather than null, so the result can go straight to a %s, even before a config or a
// session name exists.
const char *sname(const _mqClient_sslConfig_t *c) {
  return c != nullptr && c->sessionName_p != nullptr ? c->sessionName_p : "";
}

bool isSet(const char *text) { return text != nullptr && text[0] != '\0'; }

// The trust-store directory without its "hashed:" prefix.
const char *trustDirPath(const char *dir, bool *hashed_p) {
  // The array counts its NUL, hence the - 1: seven characters are compared and skipped, so
  // "hashed:/etc/certs" gives "/etc/certs" with hashed true. The result points into the caller's
  // text and lives only as long as that; a null dir comes back null.
  static const char kHashed[] = "hashed:";
  bool hashed = dir != nullptr && strncmp(dir, kHashed, sizeof kHashed - 1) == 0;
  if (hashed_p != nullptr) *hashed_p = hashed;
  return hashed ? dir + sizeof kHashed - 1 : dir;
}

// Returns 0, or -1 with the error set. The mutex is held through the whole set-up, so a second
// thread waits until the index exists instead of going on without it. A failure leaves
// initialised_g false, and the next context tries again.
int globalInit(const _mqClient_sslConfig_t *c) {
  _MQCLIENT_MUTEX_LOCK(&globalMutex_g);
  int rc = 0;
  if (!initialised_g) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Doing global SSL initialization due to session '%s'", sname(c));
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    MQCLIENT_LOG(MQCLIENT_LOG_INFO, "SSL 1.1 variant Using: %s", OpenSSL_version(OPENSSL_VERSION));
    // No new, dup or free function is registered, so OpenSSL merely carries the layer pointer:
    // freeing an SSL does not free the layer, which stays with its owner.
    exIndex_g = SSL_get_ex_new_index(0, (void *)"mqClient", nullptr, nullptr, nullptr);
    if (exIndex_g < 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR, "Could not allocate SSL index");
      rc = -1;
    } else {
      initialised_g = true;
    }
  }
  _MQCLIENT_MUTEX_UNLOCK(&globalMutex_g);
  return rc;
}

// The mutex is lent by the config and may be null, in which case no lock is taken. Sessions whose
// configs point at one mutex build their contexts one after another.
void lockContext(const _mqClient_sslConfig_t *c) {
  if (c->contextMutex_p != nullptr) _MQCLIENT_MUTEX_LOCK(c->contextMutex_p);
}

void unlockContext(const _mqClient_sslConfig_t *c) {
  if (c->contextMutex_p != nullptr) _MQCLIENT_MUTEX_UNLOCK(c->contextMutex_p);
}

// Loads every regular file of a plain directory, at most 64. Returns false
// when the load is to be marked failed; *noMemory_p when the path buffer
// could not be had (the context is then given up).
bool loadTrustDirectory(SSL_CTX *ctx, const _mqClient_sslConfig_t *c, const char *dir, bool *noMemory_p) {
  // This limit sizes the path buffer and is also what the find functions are told, so the
  // allocation and those calls must change together.
  constexpr size_t kMaxName = 1024;
  // Trailing slashes are cut, but a lone "/" is kept: "/etc/certs//" ends with dirLen 10, "/" with
  // 1.
  size_t dirLen = strlen(dir);
  while (dirLen > 1 && dir[dirLen - 1] == '/') --dirLen;
  char *path = static_cast<char *>(malloc(dirLen + kMaxName + 2));
  if (path == nullptr) {
    // The only failure here that voids the whole context: createContext sees *noMemory_p and
    // returns null, while the other failures merely mark the load as failed.
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for session '%s' loading trust store '%s'", sname(c), dir);
    *noMemory_p = true;
    return false;
  }
  memcpy(path, dir, dirLen);
  path[dirLen] = '\0';
  bool ok = true;
  int loaded = 0;
  _mqClient_dir_t *d = nullptr;
  for (char *file = _mqClient_dirFindFirst(path, kMaxName, dirLen, &d); file != nullptr;
       file = _mqClient_dirFindNext(path, kMaxName, dirLen, d)) {
    // Tested before the load, and counting only files that did load: once the limit is reached,
    // one further file marks the store failed, whatever it holds. The certificates loaded so far
    // stay in the context.
    if (loaded >= _MQCLIENT_SSL_MAX_TRUST_FILES) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, MQCLIENT_LOG_WARNING,
                         "Session '%s': files in trust store '%s' over the limit (%d files allowed)!", sname(c), dir,
                         _MQCLIENT_SSL_MAX_TRUST_FILES);
      ok = false;
      break;
    }
    // A file counts once however many PEM certificates it holds, since OpenSSL adds each
    // certificate it finds there.
    if (SSL_CTX_load_verify_locations(ctx, file, nullptr) == 1) {
      ++loaded;
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Session '%s': _mqClient_ssl_createContext the certificate file '%s' loaded",
                   sname(c), file);
    } else {
      // A file that holds no certificate, such as a README, is noted and passed over. The error
      // queue is emptied because a leftover entry would be taken for the cause of some later
      // OpenSSL failure on this thread.
      unsigned long e = ERR_get_error();
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s': failed to load the certificate file '%s', SSLerr:'%s'(0x%08lx)",
                   sname(c), file, e ? ERR_reason_error_string(e) : "", e);
      ERR_clear_error();
    }
  }
  _mqClient_dirClose(d);
  free(path);
  // A directory that gave nothing is a failure in its own right: the session asked for this store,
  // and without one certificate no router could be verified against it.
  if (ok && loaded == 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, MQCLIENT_LOG_WARNING,
                       "Session '%s' failed to load trust store '%s'", sname(c), dir);
    ok = false;
  }
  return ok;
}

// Returns false when the creation is to be marked failed.
bool loadTrustStore(SSL_CTX *ctx, const _mqClient_sslConfig_t *c, bool *noMemory_p) {
  // The sources are tried in a fixed order and the first one present is the only one used:
  // certificates in memory, then the named directory, then the system's store. A named source that
  // fails does not fall back to the next.
  const _mqClient_ssl_memCredentials_t *m = c->mem_p;
  if (m != nullptr && m->numTrust > 0) {
    bool ok = true;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    for (uint32_t i = 0; i < m->numTrust; ++i) {
      // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy and the
      // credential's own pointer stays at the start of its buffer.
      const unsigned char *p = m->trust_p[i].bytes_p;
      X509 *x = d2i_X509(nullptr, &p, (long)m->trust_p[i].length);
      char text[300];
      if (x == nullptr) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, MQCLIENT_LOG_WARNING,
                           "Session '%s' failed to load trusted certificate %u/%u: %s", sname(c), i + 1, m->numTrust,
                           _mqClient_ssl_errorText(text, sizeof text));
        // Decoding goes on after a bad certificate so that each bad one is logged by its number;
        // the load is failed all the same. A store that refuses an add ends the loop instead.
        ok = false;
        continue;
      }
      int added = X509_STORE_add_cert(store, x);
      // The store took its own reference when it accepted the certificate, so ours is dropped
      // whether or not the add worked.
      X509_free(x);
      if (added != 1) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, MQCLIENT_LOG_WARNING,
                           "Session '%s' failed to add trusted certificate %u/%u to trust store: %s", sname(c), i + 1,
                           m->numTrust, _mqClient_ssl_errorText(text, sizeof text));
        ok = false;
        break;
      }
    }
    return ok;
  }
  if (isSet(c->trustStoreDir_p)) {
    bool hashed = false;
    const char *dir = trustDirPath(c->trustStoreDir_p, &hashed);
    if (!hashed) return loadTrustDirectory(ctx, c, dir, noMemory_p);
    // A hashed directory is only registered here. OpenSSL looks issuers up in it by subject-name
    // hash while it verifies a peer, so a missing or misnamed file shows up as an untrusted router
    // at connect time, not as an error now. A failure to register is logged but does not mark the
    // context failed.
    if (SSL_CTX_load_verify_locations(ctx, nullptr, dir) != 1) {
      unsigned long e = ERR_get_error();
      MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s': failed to add entire directory to openssl: '%s', SSLerr:'%s'(0x%08lx)",
                   sname(c), dir, e ? ERR_reason_error_string(e) : "", e);
      ERR_clear_error();
    }
    return true;
  }
  // No trust store named: the system's. Without this a "tcps" host given by
  // a downloaded configuration could never be verified.
  if (c->validateCertificate && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    // Not marked as a failure: with validation on, a router whose issuer cannot be found is
    // refused by the verify callback in any case.
    unsigned long e = ERR_get_error();
    MQCLIENT_LOG(MQCLIENT_LOG_NOTICE, "Session '%s': failed to add entire directory to openssl: '%s', SSLerr:'%s'(0x%08lx)",
                 sname(c), X509_get_default_cert_dir(), e ? ERR_reason_error_string(e) : "", e);
    ERR_clear_error();
  }
  return true;
}

// Walks the trust store for the debug log only, and returns first when that level is off so that a
// large system store costs nothing. What the get0 calls return belongs to the store and must not
// be freed.
void logStoreObjects(SSL_CTX *ctx) {
  if (!MQCLIENT_LOG_IS_ON(MQCLIENT_LOG_DEBUG)) return;
  STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  int n = objs != nullptr ? sk_X509_OBJECT_num(objs) : 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL context: %d objects", n);
  for (int i = 0; i < n; ++i) {
    X509_OBJECT *o = sk_X509_OBJECT_value(objs, i);
    int type = X509_OBJECT_get_type(o);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "X509 object type %d", type);
    // The store can also hold revocation lists; for these x stays null and only the type is
    // logged.
    X509 *x = type == X509_LU_X509 ? X509_OBJECT_get0_X509(o) : nullptr;
    if (x != nullptr) {
      char subject[256], issuer[256];
      X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
      X509_NAME_oneline(X509_get_issuer_name(x), issuer, sizeof issuer);
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "X509 cert: subject: %s; issuer: %s", subject, issuer);
    }
  }
}

// Returns 0, or -1 with the reason stored.
int loadCertificateFiles(SSL_CTX *ctx, const _mqClient_sslConfig_t *c) {
  // A missing name becomes "", which access refuses below, so it is reported as a file that cannot
  // be opened and no null reaches OpenSSL or the log.
  const char *cert = c->certFile_p != nullptr ? c->certFile_p : "";
  const char *key = c->keyFile_p != nullptr ? c->keyFile_p : "";
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Loading certificate/key files '%s' and %s for session '%s'", cert, key, sname(c));
  // The password is lent to OpenSSL as the callback's user pointer, just long enough to decrypt
  // the key; both settings are taken back before this function returns, on the failure paths too.
  if (isSet(c->keyPassword_p)) {
    SSL_CTX_set_default_passwd_cb(ctx, _mqClient_ssl_passwordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, (void *)c->keyPassword_p);
  }
  int rc = 0;
  char text[300];
  // Certificate before key: when OpenSSL takes the key it checks it against a certificate of the
  // same type already loaded, so a pair that does not match fails here and not in the handshake.
  // The access tests give an unreadable file a message of its own, apart from one with bad
  // contents.
  if (access(cert, R_OK) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "can't open file '%s', session '%s'", cert, sname(c));
    rc = -1;
  } else if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
    unsigned long e = ERR_peek_error();
    snprintf(text, sizeof text, "%.256s", e ? ERR_reason_error_string(e) : "");
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Failed to load certificate from file '%s':'%s', session '%s'", cert, text, sname(c));
    rc = -1;
  } else if (access(key, R_OK) != 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "can't open file '%s', session '%s'", key, sname(c));
    rc = -1;
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Failed to add the private key from file '%s', session '%s'", key, sname(c));
    rc = -1;
  }
  // The context outlives this call; it must not keep a pointer to the
  // password (nor call back for it) once the key is loaded.
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  return rc;
}

// The lowest and highest version a connection may use. TLS 1.3 is never
// switched off and nothing below TLS 1.2 is ever offered, so the two
// protocol lists can only decide whether TLS 1.2 stays on.
void applyProtocols(SSL *ssl, const _mqClient_sslConfig_t *c) {
  // A protocol list that was set decides alone, and the exclusion list counts only without one. A
  // set mask lacking the TLS 1.2 bit gives TLS 1.3 only; with neither list set, TLS 1.2 stays on.
  bool tls12 = true;
  if (c->protocolSet)
    tls12 = (c->protocolMask & _MQCLIENT_SSL_PROTO_TLSV1_2) != 0;
  else if (c->excludedSet)
    tls12 = (c->excludedMask & _MQCLIENT_SSL_PROTO_TLSV1_2) == 0;
  SSL_set_min_proto_version(ssl, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  // Zero means the highest version the linked OpenSSL supports, so no version has to be named
  // here.
  SSL_set_max_proto_version(ssl, 0);
}

// Puts the client certificate, key and chain held in memory on one connection; 0, or -1 with the
// error set. The caller must have checked that mem_p is there and keyType is not 0. OpenSSL takes
// its own references, so success and failure both leave through `done` and free the local objects.
int useMemoryCredentials(SSL *ssl, const _mqClient_sslConfig_t *c) {
  const _mqClient_ssl_memCredentials_t *m = c->mem_p;
  char text[300];
  STACK_OF(X509) *chain = sk_X509_new_reserve(nullptr, (int)m->numChain);
  if (chain == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Session '%s' failed to allocate memory for in memory cert chain array size %u: %s", sname(c),
                       m->numChain, _mqClient_ssl_errorText(text, sizeof text));
    return -1;
  }
  int rc = -1;
  // Declared before the first goto and null until filled, because `done` frees both from wherever
  // the jump comes; the free functions accept null.
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
  for (uint32_t i = 0; i < m->numChain; ++i) {
    const unsigned char *p = m->chain_p[i].bytes_p;
    X509 *x = d2i_X509(nullptr, &p, (long)m->chain_p[i].length);
    if (x == nullptr || sk_X509_push(chain, x) <= 0) {
      // A certificate that was decoded but not pushed is not owned by the chain yet, so it is
      // freed here; those already pushed go with the chain at `done`.
      X509_free(x);
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                         "Session '%s' failed to load certificate from in memory chain array  %u/%u: %s", sname(c),
                         i + 1, m->numChain, _mqClient_ssl_errorText(text, sizeof text));
      goto done;
    }
  }
  {
    // The braces end p's scope before the next goto: C++ does not allow a jump to `done` past an
    // initialised variable that is still in scope there. The key's block below is there for the
    // same reason.
    const unsigned char *p = m->client.cert.bytes_p;
    cert = d2i_X509(nullptr, &p, (long)m->client.cert.length);
  }
  if (cert == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Session '%s' failed to load certificate: %s", sname(c), _mqClient_ssl_errorText(text, sizeof text));
    goto done;
  }
  {
    const unsigned char *p = m->client.key.bytes_p;
    key = d2i_PrivateKey(m->client.keyType, nullptr, &p, (long)m->client.key.length);
  }
  if (key == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Session '%s' failed to load private key: %s", sname(c), _mqClient_ssl_errorText(text, sizeof text));
    goto done;
  }
  // The final 0 means do not override: the call fails if the connection already has a certificate
  // or key of this type from its context. createContext loads no certificate files for a client
  // with memory credentials, which keeps the place free. A key that does not belong to the
  // certificate is refused here too.
  if (SSL_use_cert_and_key(ssl, cert, key, chain, 0) != 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Session '%s' failed in SSL_use_cert_and_key: %s", sname(c),
                       _mqClient_ssl_errorText(text, sizeof text));
    goto done;
  }
  rc = 0;
done:
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  return rc;
}

// The host text of the entry without brackets, and whether it is an
// address (then no server name is sent and the address is verified).
std::string connectionHost(const _mqClient_hostAddr_t *h, bool *isAddress_p) {
  std::string host;
  // Taken by its length, not up to a NUL, so the entry may point into the middle of a longer text.
  if (h != nullptr && h->host_p != nullptr) host.assign(h->host_p, h->hostLen);
  *isAddress_p = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Brackets alone settle that this is an address; what stands between them is not parsed here.
    host = host.substr(1, host.size() - 2);
    *isAddress_p = true;
    return host;
  }
  // Sixteen bytes hold the larger of the two binary forms, IPv6; only whether the text parses
  // matters, and the bytes are thrown away.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1)
    *isAddress_p = true;
  return host;
}

}  // namespace

// ---- configuration and its check ----

void _mqClient_ssl_configDefaults(_mqClient_sslConfig_t *c) {
  // Must come first: it clears the pointers, masks and "set" flags, and the lines below then give
  // the fields whose default is not zero.
  memset(c, 0, sizeof *c);
  c->validateCertificate = c->validateDate = c->validateHost = true;
  c->securityLevel = 1;
  // Depth 0 is the peer's own certificate, so 3 lets the verify callback accept depths 0 to 3 and
  // refuse 4.
  c->maxChainDepth = 3;
  c->downgradeTo = -1;
}

// Checks which properties are given together and whether the named files exist; nothing is opened
// or parsed until the context is made. The client and trust-store parts are both checked even when
// the first fails, so both problems get logged and the last error is the trust store's.
int _mqClient_ssl_validateConfig(const _mqClient_sslConfig_t *c) {
  int rc = 0;
  const bool memClient = c->mem_p != nullptr && c->mem_p->client.keyType != 0;
  if (c->authScheme == _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE) {
    if (memClient) {
      if (c->certFile_p != nullptr) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                           "Cannot specify client certificate bytes when property '%s' has been set for session '%s'",
                           "SESSION_SSL_CLIENT_CERTIFICATE_FILE", sname(c));
        rc = -1;
      }
    } else if (c->certFile_p == nullptr || c->keyFile_p == nullptr) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                         "Session '%s' has unspecified property '%s'", sname(c),
                         c->certFile_p == nullptr ? "SESSION_SSL_CLIENT_CERTIFICATE_FILE"
                                                  : "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE");
      rc = -1;
    } else if (access(c->certFile_p, F_OK) != 0 || access(c->keyFile_p, F_OK) != 0) {
      // Asked again only to name the right property; when both files are missing, the certificate
      // is the one reported. F_OK tests existence alone, and whether the files can be read is
      // tested in loadCertificateFiles.
      bool certMissing = access(c->certFile_p, F_OK) != 0;
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                         "Session '%s' cannot access '%s' : '%s'", sname(c),
                         certMissing ? "SESSION_SSL_CLIENT_CERTIFICATE_FILE" : "SESSION_SSL_CLIENT_PRIVATE_KEY_FILE",
                         certMissing ? c->certFile_p : c->keyFile_p);
      rc = -1;
    }
  } else if (c->authScheme == _MQCLIENT_SSL_AUTH_TLS_PSK) {
    // A pre-shared key replaces certificates, so this branch returns without looking at the trust
    // store. The key only has to be non-empty here; its base64 is decoded in the PSK callback.
    if (isSet(c->psk_p)) return 0;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_CERTIFICATE_AND_KEY, MQCLIENT_LOG_WARNING,
                       "Session '%s' has unspecified property '%s'", sname(c), "SESSION_SSL_CLIENT_PSK");
    return -1;
  }
  const bool memTrust = c->mem_p != nullptr && c->mem_p->numTrust > 0;
  // Only null means that no directory is named: an empty text counts as given, conflicts with
  // certificates in memory, and is otherwise refused by access below.
  if (memTrust && c->trustStoreDir_p != nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_CONFLICT, MQCLIENT_LOG_WARNING,
                       "Cannot specify ssl Trust Store bytes[certificates='%u'] when property '%s' has been set for session '%s'",
                       c->mem_p->numTrust, "SESSION_SSL_TRUST_STORE_DIR", sname(c));
    rc = -1;
  } else if (c->trustStoreDir_p != nullptr) {
    // The "hashed:" mark is not part of the path, so it has to come off before the file system is
    // asked.
    const char *dir = trustDirPath(c->trustStoreDir_p, nullptr);
    if (access(dir, F_OK) != 0) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_FAILED_LOADING_TRUSTSTORE, MQCLIENT_LOG_WARNING,
                         "Session '%s' cannot access '%s' : '%s'", sname(c), "SESSION_SSL_TRUST_STORE_DIR", dir);
      rc = -1;
    }
  }
  // Neither in-memory certificates nor a directory: the system trust store
  // serves (see _mqClient_ssl_createContext), so that is no failure.
  return rc;
}

// ---- in-memory credentials ----

int _mqClient_ssl_ASN1Data_deepCopy(_mqClient_ssl_ASN1Data_t *dst, const _mqClient_ssl_ASN1Data_t *src) {
  // Emptied before anything can fail, so that dst can be handed to the free function after any
  // outcome. Whatever dst held before is not freed; the caller must pass one that owns nothing.
  dst->bytes_p = nullptr;
  dst->length = 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_ssl_ASN1Data_deepCopy copying %llu bytes from '%p'",
               (unsigned long long)src->length, (const void *)src->bytes_p);
  // Nothing to copy is a success and leaves a null pointer with length 0.
  if (src->length == 0) return 0;
  dst->bytes_p = static_cast<unsigned char *>(malloc(src->length));
  // A source that claims a length but has no bytes fails in the same way as a refused allocation,
  // and the new block, if there is one, is given back.
  if (dst->bytes_p == nullptr || src->bytes_p == nullptr) {
    free(dst->bytes_p);
    dst->bytes_p = nullptr;
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for certificate or key data");
    return -1;
  }
  memcpy(dst->bytes_p, src->bytes_p, src->length);
  // Set only once the bytes are in place, so a length other than 0 means a filled buffer.
  dst->length = src->length;
  return 0;
}

int _mqClient_ssl_clientCredentials_deepCopy(_mqClient_ssl_clientCredentials_t *dst,
                                             const _mqClient_ssl_clientCredentials_t *src) {
  memset(dst, 0, sizeof *dst);
  // keyType 0 is how "no client credentials" is written throughout; copying it succeeds and leaves
  // dst empty.
  if (src == nullptr || src->keyType == 0) return 0;
  if (_mqClient_ssl_ASN1Data_deepCopy(&dst->cert, &src->cert) != 0) return -1;
  if (_mqClient_ssl_ASN1Data_deepCopy(&dst->key, &src->key) != 0) {
    // A failed key copy has cleaned up after itself, so only the certificate is left to release.
    // keyType, set last, is still 0 and dst reads as "none".
    _mqClient_ssl_ASN1Data_free(&dst->cert, false);
    return -1;
  }
  dst->keyType = src->keyType;
  return 0;
}

void _mqClient_ssl_ASN1Data_free(_mqClient_ssl_ASN1Data_t *item, bool zeroFirst) {
  if (item->bytes_p != nullptr) {
    // The wipe must come before the free and must not be a plain memset, which an optimiser may
    // drop for memory about to be freed.
    if (zeroFirst) OPENSSL_cleanse(item->bytes_p, item->length);
    free(item->bytes_p);
  }
  // With both fields reset, a second call on the same item does nothing.
  item->bytes_p = nullptr;
  item->length = 0;
}

void _mqClient_ssl_freeSecretData(_mqClient_ssl_clientCredentials_t *creds) {
  _mqClient_ssl_ASN1Data_free(&creds->cert, false);
  // Only the private key is wiped before its memory goes back; a certificate is public data.
  _mqClient_ssl_ASN1Data_free(&creds->key, true);
  memset(creds, 0, sizeof *creds);
}

namespace {

int copyList(_mqClient_ssl_ASN1Data_t **dst_pp, const _mqClient_ssl_ASN1Data_t *src, uint32_t n) {
  *dst_pp = nullptr;
  if (n == 0) return 0;
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "allocating %u bytes for %u certs", (unsigned)(n * sizeof(_mqClient_ssl_ASN1Data_t)),
               (unsigned)n);
  // calloc, not malloc: entries not yet copied must read as null and 0. If entry 2 of 5 fails, 0
  // and 1 are filled and 2 to 4 are empty, and freeList can run over all five. The list is
  // therefore handed to the caller before the copying starts, and a failure here frees nothing
  // itself.
  auto *list = static_cast<_mqClient_ssl_ASN1Data_t *>(calloc(n, sizeof(_mqClient_ssl_ASN1Data_t)));
  if (list == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_OUT_OF_MEMORY, MQCLIENT_LOG_CRITICAL,
                       "Could not allocate memory for array of certificates; number of certificates: %u", (unsigned)n);
    return -1;
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Allocated session prop certs[%u]", (unsigned)n);
  *dst_pp = list;
  for (uint32_t i = 0; i < n; ++i) {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Copying cert %u", (unsigned)i);
    if (_mqClient_ssl_ASN1Data_deepCopy(&list[i], &src[i]) != 0) return -1;
  }
  return 0;
}

// n must be the count the list was allocated with; a null list is accepted whatever n says.
void freeList(_mqClient_ssl_ASN1Data_t **list_pp, uint32_t n) {
  if (*list_pp == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) _mqClient_ssl_ASN1Data_free(&(*list_pp)[i], false);
  free(*list_pp);
  *list_pp = nullptr;
}

}  // namespace

// Copies all three parts or none: on failure the parts already copied are freed and dst is left
// zeroed. dst is cleared without being freed first, so it must not own anything yet.
int _mqClient_ssl_memCredentials_copy(_mqClient_ssl_memCredentials_t *dst, const _mqClient_ssl_ASN1Data_t *trust_p,
                                      uint32_t numTrust, const _mqClient_ssl_clientCredentials_t *client_p,
                                      const _mqClient_ssl_ASN1Data_t *chain_p, uint32_t numChain) {
  memset(dst, 0, sizeof *dst);
  // A null array counts as empty even if its count says otherwise, so copyList never reads through
  // a null source.
  if (trust_p == nullptr) numTrust = 0;
  if (chain_p == nullptr) numChain = 0;
  // The counts go in before the copies because memCredentials_free needs them to release a
  // half-filled list. If the trust list fails, chain_p is still null and its count does no harm.
  dst->numTrust = numTrust;
  dst->numChain = numChain;
  if (copyList(&dst->trust_p, trust_p, numTrust) != 0 ||
      _mqClient_ssl_clientCredentials_deepCopy(&dst->client, client_p) != 0 ||
      copyList(&dst->chain_p, chain_p, numChain) != 0) {
    _mqClient_ssl_memCredentials_free(dst);
    return -1;
  }
  return 0;
}

void _mqClient_ssl_memCredentials_free(_mqClient_ssl_memCredentials_t *m) {
  // The lists are freed before the memset below, which wipes the counts they are walked by.
  freeList(&m->trust_p, m->numTrust);
  freeList(&m->chain_p, m->numChain);
  _mqClient_ssl_freeSecretData(&m->client);
  memset(m, 0, sizeof *m);
}

// ---- helpers ----

const char *_mqClient_ssl_errorText(char *buf, size_t size) {
  // Takes the oldest entry off the thread's error queue, so two calls in a row describe two
  // errors. An empty queue gives "", and buf is returned either way, which lets callers use the
  // call as a log argument.
  unsigned long e = ERR_get_error();
  if (e == 0) {
    if (size > 0) buf[0] = '\0';
    return buf;
  }
  const char *r = ERR_reason_error_string(e);
  // The reason is cut at 256 characters. With quotes, brackets and a code of up to 16 digits that
  // makes at most 279 characters and the NUL, which fits the 300-byte buffers used in this code.
  snprintf(buf, size, "'%.256s' (0x%08lx)", r != nullptr ? r : "", e);
  return buf;
}

void _mqClient_ssl_logErrorQueue(mqClient_logLevel_t level, const char *sessionName) {
  // The bound keeps the loop finite; whatever might be left after 99 entries is dropped by the
  // clear below, so the queue is empty on return in both cases.
  for (int i = 0; i < 99; ++i) {
    unsigned long e = ERR_get_error();
    if (e == 0) return;
    const char *r = ERR_reason_error_string(e);
    MQCLIENT_LOG(level, "SSL error: '%s' (0x%08lx) for session '%s'", r != nullptr ? r : "", e,
                 sessionName != nullptr ? sessionName : "");
  }
  ERR_clear_error();
}

// These are the three codes the verify callback stores together with verdictStored; a new kind of
// refusal there has to be added here as well.
bool _mqClient_ssl_isCertificateVerdict(mqClient_subCode_t subCode) {
  return subCode == MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE || subCode == MQCLIENT_SUBCODE_UNTRUSTED_COMMONNAME ||
         subCode == MQCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID;
}

int _mqClient_ssl_exDataIndex(void) { return exIndex_g; }

// ---- contexts ----

SSL_CTX *_mqClient_ssl_createContext(const _mqClient_sslConfig_t *c, bool server) {
  // Null means that the set-up, the context itself, the directory's path buffer or the certificate
  // files failed. A security level out of range or a trust store that did not load sets the error
  // and skips the certificate files, but the context is still returned, so a non-null result alone
  // does not say that everything was loaded.
  if (globalInit(c) != 0) return nullptr;
  // Held until all files are loaded; every return from here on has to release it.
  lockContext(c);
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "create SSL  context for session '%s'", sname(c));
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_ERROR, sname(c));
    unlockContext(c);
    return nullptr;
  }
  bool failed = false;
  if (server) {
    static const unsigned char kSessionIdContext[4] = {1, 0, 0, 0};
    // OpenSSL wants a session id context on a server that verifies its peers; without one, a
    // client's attempt to resume a session fails.
    SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext);
  }
  // Checked by hand because SSL_CTX_set_security_level returns nothing and could not report a bad
  // level.
  if (c->securityLevel > 5 || c->securityLevel < 0) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Could not set OpenSSL security level to %d, valid range is 0-5. session '%s'", c->securityLevel,
                       sname(c));
    failed = true;
  } else {
    SSL_CTX_set_security_level(ctx, c->securityLevel);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL Security Level set to %d", c->securityLevel);
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let SSL_write return after some records instead of holding out for the whole
  // buffer. The second mode lets a write that has to be retried come from a different address with
  // the same contents; without it OpenSSL refuses such a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  bool noMemory = false;
  if (!loadTrustStore(ctx, c, &noMemory)) failed = true;
  if (noMemory) {
    SSL_CTX_free(ctx);
    unlockContext(c);
    return nullptr;
  }
  logStoreObjects(ctx);
  const bool memClient = c->mem_p != nullptr && c->mem_p->client.keyType != 0;
  // A server needs its certificate files whatever the scheme; a client needs them only for
  // certificate authentication without credentials in memory, which are put on each connection by
  // useMemoryCredentials instead.
  if (!failed && (server || (c->authScheme == _MQCLIENT_SSL_AUTH_CLIENT_CERTIFICATE && !memClient))) {
    if (loadCertificateFiles(ctx, c) != 0) {
      unlockContext(c);
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  // A server's ephemeral key exchange uses OpenSSL's automatic group choice
  // (X25519 and the NIST curves), which replaces a fixed temporary key.
  unlockContext(c);
  // OpenSSL's error queue belongs to the thread, so it can be logged after the mutex is released.
  if (failed) _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_ERROR, sname(c));
  return ctx;
}

// Makes the SSL object for one connection and stores it in layer->ssl_p; 0, or -1 with the object
// freed and ssl_p untouched. The handshake is not started here.
int _mqClient_ssl_createConnection(SSL_CTX *ctx, _mqClient_sslLayer_t *layer) {
  const _mqClient_sslConfig_t *c = layer->config_p;
  bool isAddress = false;
  std::string host = connectionHost(layer->host_p, &isAddress);
  if (c->validateCertificate && c->validateHost && layer->isClient && !host.empty()) {
    X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new();
    if (param != nullptr) {
      // An address is compared with the certificate's IP entries and a name with its DNS names, so
      // passing one as the other would never match.
      if (isAddress)
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      // Has to happen before SSL_new, which copies the context's verify parameters into the new
      // connection; set later, they would not reach this one. The context copies what it needs, so
      // param is freed straight away.
      SSL_CTX_set1_param(ctx, param);
      X509_VERIFY_PARAM_free(param);
    }
  }
  SSL *ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not create SSL connection, for session '%s'", sname(c));
    _mqClient_ssl_logErrorQueue(MQCLIENT_LOG_ERROR, sname(c));
    return -1;
  }
  // OpenSSL may now take more from the transport than the current record needs, which saves reads.
  // Received bytes can then wait inside OpenSSL while the socket shows nothing to read.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_info_callback(ssl, _mqClient_ssl_info_callback);
  // The server name extension carries DNS names only, so nothing is sent for an address, for an
  // unknown host or on the accepting side.
  if (layer->isClient && !isAddress && !host.empty()) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Hostname for SNI: %s", host.c_str());
  } else {
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Omitting SNI because hostname not found.");
  }
  // Must be in place before the handshake, since the verify and PSK callbacks reach the config
  // only through it. Just the pointer is stored, so the layer has to outlive the SSL object.
  if (SSL_set_ex_data(ssl, _mqClient_ssl_exDataIndex(), layer) != 1) {
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR,
                       "Could not set application data into SSL for session '%s'", sname(c));
    SSL_free(ssl);
    return -1;
  }
  if (c->validateCertificate) {
    // One more than allowed, so that the certificate that is too deep still reaches our callback:
    // with a limit of 3, OpenSSL is told 4, and the callback sees depth 4, finds 4 > 3 and reports
    // the long chain itself.
    SSL_set_verify_depth(ssl, c->maxChainDepth + 1);
    // The callback is installed only with validation on, so the list of trusted common names has
    // no effect without it.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, _mqClient_ssl_verify_callback);
  }
  applyProtocols(ssl, c);
  if (c->authScheme == _MQCLIENT_SSL_AUTH_TLS_PSK) SSL_set_psk_client_callback(ssl, _mqClient_ssl_psk_client_callback);
  // A list from the caller replaces the default entirely and gets no PSK suites added; a
  // pre-shared-key session with its own list must name them itself. The exclusions go on in every
  // case, and '!' removes a suite for good wherever it stood in the list.
  std::string ciphers = isSet(c->cipherSuites_p) ? c->cipherSuites_p : kDefaultCipherList;
  if (!isSet(c->cipherSuites_p) && c->authScheme == _MQCLIENT_SSL_AUTH_TLS_PSK) ciphers += kPskCipherList;
  ciphers += kNeverCiphers;
  bool ok = true;
  // Fails when no usable suite is left. The list governs TLS 1.2 only; TLS 1.3 suites are set
  // through a separate OpenSSL call.
  if (SSL_set_cipher_list(ssl, ciphers.c_str()) != 1) {
    char text[300];
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_PARAM_OUT_OF_RANGE, MQCLIENT_LOG_WARNING,
                       "Could not load SSL cipher list due to '%s' for session '%s'",
                       _mqClient_ssl_errorText(text, sizeof text), sname(c));
    ok = false;
  }
  // Skipped after a cipher failure, so the last error still names the first cause.
  if (ok && c->mem_p != nullptr && c->mem_p->client.keyType != 0 && useMemoryCredentials(ssl, c) != 0) ok = false;
  if (!ok) {
    SSL_free(ssl);
    return -1;
  }
  if (MQCLIENT_LOG_IS_ON(MQCLIENT_LOG_DEBUG)) {
    const char *name;
    // SSL_get_cipher_list returns null past the last suite, which normally ends the loop; 500 is
    // only a bound.
    for (int i = 0; i < 500 && (name = SSL_get_cipher_list(ssl, i)) != nullptr; ++i)
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "SSL cipher '%s' priority %d for session '%s', connection '%s'", name, i,
                   sname(c), layer->connectionName);
  }
  // Stored last, so no failure above can leave the layer pointing at a freed object.
  layer->ssl_p = ssl;
  return 0;
}

// ---- callbacks ----

int _mqClient_ssl_verify_callback(int preverify, X509_STORE_CTX *store) {
  // OpenSSL calls this while it walks the peer's chain, with preverify 0 when it found a problem;
  // returning 0 ends the handshake and 1 lets it go on. Host or address mismatches arrive here as
  // well and are refused as an untrusted certificate.
  X509 *cert = X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) {
    // The code chosen is not a date error, so the judgement below refuses it and validateDate
    // cannot waive it.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    preverify = 0;
  }
  // The store context knows the SSL it works for, and the SSL carries the layer put there by
  // createConnection.
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto *layer = ssl != nullptr ? static_cast<_mqClient_sslLayer_t *>(SSL_get_ex_data(ssl, exIndex_g)) : nullptr;
  // Without the layer there is no config to judge by, so the certificate is refused.
  if (layer == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "SSL callback, missing data, state  '%s'",
                 ssl != nullptr ? SSL_state_string_long(ssl) : "");
    return 0;
  }
  const _mqClient_sslConfig_t *c = layer->config_p;
  int depth = X509_STORE_CTX_get_error_depth(store);
  bool judge = preverify == 0;
  // Runs even when OpenSSL was content with the certificate, and replaces the error before the
  // date test: an expired certificate beyond the limit is refused for its depth, not waived for
  // its date.
  if (depth > c->maxChainDepth) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    judge = true;
  }
  if (judge) {
    int err = X509_STORE_CTX_get_error(store);
    // Only these two errors can be waived, and only with validateDate off; any other one is final.
    if (err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED) {
      if (c->validateDate) {
        MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_CERTIFICATE_DATE_INVALID, MQCLIENT_LOG_WARNING,
                           "Session '%s': The peer certificate has the invalid date, rc='%s'", sname(c),
                           X509_verify_cert_error_string(err));
        // Marks that the last error already holds the real reason, which a general handshake
        // failure would otherwise hide.
        layer->errorStored = layer->verdictStored = 1;
        return 0;
      }
      MQCLIENT_LOG(MQCLIENT_LOG_INFO, "_mqClient_ssl_verify_callback: ignore invalid certificate date for session %s",
                   sname(c));
      // The stored result is reset as well: left alone, the waived error would still show in
      // SSL_get_verify_result after the handshake. Control then goes on to the common-name check.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      preverify = 1;
    } else {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_UNTRUSTED_CERTIFICATE, MQCLIENT_LOG_WARNING,
                         "Session '%s': The peer certificate is not trusted, rc='%s'", sname(c),
                         X509_verify_cert_error_string(err));
      layer->errorStored = layer->verdictStored = 1;
      return 0;
    }
  }
  // Only the peer's own certificate, at depth 0, is held against the list; issuers have common
  // names of their own that are not meant to match.
  if (depth == 0 && c->trustedCommonNames_p != nullptr) {
    char cn[513] = "";
    // Returns -1 when the subject has no common name; the loop is then not entered, match stays
    // false and the peer is refused.
    int len = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_ssl_verify_callback, peer common name '%s', trusted list '%s', session '%s'",
                 cn, c->trustedCommonNames_p, sname(c));
    bool match = false;
    const char *cursor = c->trustedCommonNames_p;
    while (len >= 0 && cursor != nullptr && !match) {
      const char *end = nullptr;
      const char *next = nullptr;
      if (_mqClient_getFieldFromList(cursor, &end, &next, ',') != 0) break;
      size_t n = (size_t)(end - cursor);
      // Lengths are compared first, so "router" does not match "router1". With the list
      // "a.example,b.example" and the name "B.example", the first entry differs and the second
      // matches, since case is ignored.
      match = n == (size_t)len && strncasecmp(cursor, cn, n) == 0;
      cursor = next;
    }
    if (!match) {
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_UNTRUSTED_COMMONNAME, MQCLIENT_LOG_WARNING,
                         "Session '%s': The peer common name '%s' is not trusted.", sname(c), cn);
      layer->errorStored = layer->verdictStored = 1;
      return 0;
    }
  }
  return preverify;
}

// Fills in the identity and the key during the handshake and returns the key's length in bytes; 0
// tells OpenSSL that there is no key, and the handshake fails.
unsigned int _mqClient_ssl_psk_client_callback(SSL *ssl, const char *hint, char *identity, unsigned int maxIdentity,
                                               unsigned char *psk, unsigned int maxPsk) {
  auto *layer = static_cast<_mqClient_sslLayer_t *>(SSL_get_ex_data(ssl, exIndex_g));
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "PSK hint provided: '%s'", hint != nullptr ? hint : "(null)");
  if (layer == nullptr || layer->pskIdentity_p == nullptr || layer->config_p->psk_p == nullptr) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "SSL callback, missing data, state  '%s'", SSL_state_string_long(ssl));
    return 0;
  }
  size_t idLen = strlen(layer->pskIdentity_p);
  // The identity needs room for its NUL: with a maxIdentity of 128, 127 characters fit and 128 are
  // refused. It is never cut, since a shortened identity would name someone else.
  if (idLen >= maxIdentity) {
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "SSL callback, identity too long, state  '%s'", SSL_state_string_long(ssl));
    return 0;
  }
  memcpy(identity, layer->pskIdentity_p, idLen + 1);
  const char *b64 = layer->config_p->psk_p;
  // Goes in as the room in psk and comes back as the number of bytes decoded, which is what
  // OpenSSL is told.
  uint32_t size = maxPsk;
  if (_mqClient_base64Decode(b64, (uint32_t)strlen(b64), psk, &size) != 0) {
    // A decode that fails midway may have left part of the key in OpenSSL's buffer, so the whole
    // buffer is wiped.
    OPENSSL_cleanse(psk, maxPsk);
    MQCLIENT_LOG(MQCLIENT_LOG_ERROR, "SSL callback, cannot decode PSK: invalid b64encoded string, state  '%s'",
                 SSL_state_string_long(ssl));
    return 0;
  }
  return size;
}

// Hands OpenSSL the key file's password, which loadCertificateFiles passed as user_p. The unnamed
// argument tells reading from writing and is not needed, as keys are only read here.
int _mqClient_ssl_passwordCallback(char *buf, int size, int, void *user_p) {
  // The size test also protects the arithmetic below: as a size_t, 0 - 1 would wrap to a huge
  // limit.
  if (user_p == nullptr || size <= 0) return 0;
  const char *password = static_cast<const char *>(user_p);
  size_t n = strlen(password);
  // A password that does not fit is cut to leave room for the NUL: with size 1024, at most 1023
  // characters are passed on. The length returned does not count the NUL.
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(buf, password, n);
  buf[n] = '\0';
  return (int)n;
}
