#include "pkcs12Read.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <vector>

#include "opensslQueue.h"

namespace velvona::pkisign::detail {

namespace {

struct Safes {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct Bags {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

bool has_reason(const QueueSnapshot& q, int lib, int reason) {
  for (unsigned long code : q.codes)
    if (ERR_GET_LIB(code) == lib && ERR_GET_REASON(code) == reason) return true;
  return false;
}

// Walks the bags, collecting the key and the certificates. Holds the
// password only as the caller's pointer.
class Walker {
 public:
  Walker(const char* pass, bool mac_checked)
      : pass_(pass), passlen_(pass ? static_cast<int>(std::strlen(pass)) : 0),
        mac_checked_(mac_checked) {}

  // Decryption failed or decrypted to something undecodable.
  SignerError failure() {
    QueueSnapshot q = take_queue();
    // Bad padding after decryption is the password's fault. Without a MAC a
    // wrong password may also decrypt to garbage that then fails to decode;
    // with a verified MAC that can only be a damaged file.
    bool wrong_password = has_reason(q, ERR_LIB_PKCS12, PKCS12_R_PKCS12_CIPHERFINAL_ERROR) ||
                          (!mac_checked_ && has_reason(q, ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR));
    return SignerError{
        wrong_password ? SignerErrorKind::CaPasswordIncorrect : SignerErrorKind::OpenSsl,
        std::move(q.text)};
  }

  bool bags(const STACK_OF(PKCS12_SAFEBAG) * bags, SignerError& err) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i)
      if (!bag(sk_PKCS12_SAFEBAG_value(bags, i), err)) return false;
    return true;
  }

  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::vector<std::unique_ptr<X509, CertFree>> certs;

 private:
  bool bag(const PKCS12_SAFEBAG* bag, SignerError& err) {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        if (key) return true;
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        key.reset(p8 ? EVP_PKCS82PKEY(p8) : nullptr);
        if (!key) return err = take_openssl_error(), false;
        return true;
      }
      case NID_pkcs8ShroudedKeyBag: {
        if (key) return true;
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(PKCS12_decrypt_skey(bag, pass_, passlen_));
        if (!p8) return err = failure(), false;
        key.reset(EVP_PKCS82PKEY(p8.get()));
        if (!key) return err = take_openssl_error(), false;
        return true;
      }
      case NID_certBag: {
        // Only X.509 certificates; other certificate kinds are not ours.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
        std::unique_ptr<X509, CertFree> cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert) return err = take_openssl_error(), false;
        certs.push_back(std::move(cert));
        return true;
      }
      case NID_safeContentsBag:
        return bags(PKCS12_SAFEBAG_get0_safes(bag), err);
      default:
        return true;  // CRL and secret bags carry nothing we use
    }
  }

  const char* pass_;
  int passlen_;
  bool mac_checked_;
};

}  // namespace

SignerResult<Pkcs12Contents> read_pkcs12(PKCS12* p12, const char* pass, bool mac_checked) {
  std::unique_ptr<STACK_OF(PKCS7), Safes> safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return take_openssl_error();
  Walker walk(pass, mac_checked);
  SignerError err{SignerErrorKind::OpenSsl, {}};
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Bags> bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        if (!bags) return take_openssl_error();
        break;
      case NID_pkcs7_encrypted:
        bags.reset(PKCS12_unpack_p7encdata(p7, pass, pass ? -1 : 0));
        if (!bags) return walk.failure();
        break;
      default:
        continue;  // enveloped (public-key) safes need a key we do not have
    }
    if (!walk.bags(bags.get(), err)) return err;
  }

  Pkcs12Contents out;
  out.key = std::move(walk.key);
  for (auto& cert : walk.certs) {
    if (out.key && !out.cert) {
      // A mismatch is an answer, not an error to report.
      ERR_set_mark();
      bool match = X509_check_private_key(cert.get(), out.key.get()) == 1;
      ERR_pop_to_mark();
      if (match) {
        out.cert = std::move(cert);
        continue;
      }
    }
    ++out.other_certs;
  }
  return out;
}

}  // namespace velvona::pkisign::detail
