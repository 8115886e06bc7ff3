#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "pkisign/signerError.h"

namespace velvona::pkisign::detail {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};

// What a PKCS#12 file holds: the first private key, the certificate that
// belongs to it (null when none does) and how many other certificates
// there are (issuers; dropped).
struct Pkcs12Contents {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
  int other_certs = 0;
};

// Opens every bag of p12 with pass (nullptr: no password), the MAC having
// been checked by the caller when the file has one (mac_checked). A bag that
// fails to decrypt is CaPasswordIncorrect; a file that is damaged or uses an
// algorithm this build lacks is OpenSsl.
SignerResult<Pkcs12Contents> read_pkcs12(PKCS12* p12, const char* pass, bool mac_checked);

}  // namespace velvona::pkisign::detail
