#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkisign/signerError.h"

namespace velvona::pkisign {

// One loaded user certificate and its private key. Immutable once built,
// so any number of threads may sign with it at once; the certificate and
// key are freed with the signer.
class CaSigner {
 public:
  // Takes ownership of cert and key.
  CaSigner(std::string person_id, std::string_view public_ip, X509* cert,
           EVP_PKEY* key);

  // The person id from the certificate's common name (the key under which
  // the certificate is activated).
  const std::string& person_id() const { return person_id_; }
  // person_id immediately followed by the public IP text given at loading:
  // the prefix of every timestamped signature.
  const std::string& identity_text() const { return identity_text_; }
  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* private_key() const { return private_key_.get(); }

 private:
  struct X509Free {
    void operator()(X509* p) const;
  };
  struct KeyFree {
    void operator()(EVP_PKEY* p) const;
  };

  std::string person_id_;
  std::string identity_text_;
  std::unique_ptr<X509, X509Free> certificate_;
  std::unique_ptr<EVP_PKEY, KeyFree> private_key_;
};

// Reads the PKCS#12 file at ca_path, opens it with password and builds the
// signer whose identity text ends with public_ip. Only a failed MAC check or
// a failed decryption with the password gives CaPasswordIncorrect; a file
// that is damaged or uses an algorithm this build cannot run gives OpenSsl
// with OpenSSL's account of what is wrong. Issuing certificates held in the
// file are dropped. The password is never logged; this call's copies of it
// and of the file are wiped before it returns.
SignerResult<std::unique_ptr<CaSigner>> load_ca_signer(std::string_view ca_path,
                                                       std::string_view password,
                                                       std::string_view public_ip);

}  // namespace velvona::pkisign
