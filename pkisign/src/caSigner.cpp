#include "pkisign/caSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "pkcs12Read.h"
#include "pkisign/certInfo.h"
#include "providers.h"

namespace velvona::pkisign {

void CaSigner::X509Free::operator()(X509* p) const { X509_free(p); }
void CaSigner::KeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

CaSigner::CaSigner(std::string person_id, std::string_view public_ip, X509* cert, EVP_PKEY* key)
    : person_id_(std::move(person_id)), certificate_(cert), private_key_(key) {
  identity_text_.reserve(person_id_.size() + public_ip.size());
  identity_text_ = person_id_;
  identity_text_ += public_ip;
}

namespace {

// The file holds the encrypted key and the password opens it: neither may
// outlive the call in memory we leave behind.
class Wiped {
 public:
  Wiped(void* p, std::size_t n) : p_(p), n_(n) {}
  ~Wiped() {
    if (n_) OPENSSL_cleanse(p_, n_);
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  void* p_;
  std::size_t n_;
};

SignerError os_error(int err) {
  return SignerError{SignerErrorKind::ReadFile,
                     std::generic_category().message(err) + " (os error " +
                         std::to_string(err) + ")"};
}

// Certificate files run to a few kilobytes; a path naming a device or an
// endless stream must not have us read until memory runs out.
constexpr std::size_t kMaxFileBytes = 16u << 20;

// Reads the whole file; returns 0 or the errno of the failure.
int read_file(const std::string& path, std::vector<unsigned char>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // Sized up front so that growing the buffer leaves no copies behind.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  unsigned char chunk[16384];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      err = EFBIG;
      break;
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  ::close(fd);
  return err;
}

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

}  // namespace

SignerResult<std::unique_ptr<CaSigner>> load_ca_signer(std::string_view ca_path,
                                                       std::string_view password,
                                                       std::string_view public_ip) {
  detail::ensure_providers();
  ERR_clear_error();

  std::string path(ca_path);
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  std::vector<unsigned char> der;
  int err = read_file(path, der);
  // Wiped even when the read failed half-way through.
  Wiped der_wipe(der.data(), der.size());
  if (err) return os_error(err);

  const unsigned char* p = der.data();
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  if (!p12) return take_openssl_error();

  std::string pass(password);
  Wiped pass_wipe(pass.data(), pass.size());
  // The decoder takes a NUL-terminated password, so one holding a NUL
  // byte would be cut short: it cannot be the right one.
  if (pass.find('\0') != std::string::npos)
    return SignerError{SignerErrorKind::CaPasswordIncorrect, "password holds a NUL byte"};

  // The MAC is checked before any bag is opened: a mismatch leaves the
  // queue empty and means the password is wrong, while an entry in the
  // queue (a digest this build does not know, say) means the file is at
  // fault. An empty password may have been applied as no password or as
  // "": the MAC tells which.
  const char* use_pass = pass.empty() ? nullptr : pass.c_str();
  bool mac_checked = false;
  if (PKCS12_mac_present(p12.get())) {
    bool ok = PKCS12_verify_mac(p12.get(), use_pass, use_pass ? -1 : 0);
    if (!ok && pass.empty() && ERR_peek_error() == 0) {
      use_pass = "";
      ok = PKCS12_verify_mac(p12.get(), use_pass, -1);
    }
    if (!ok) {
      if (ERR_peek_error() != 0) return take_openssl_error();
      ERR_new();
      ERR_set_debug("pkisign/caSigner.cpp", __LINE__, "load_ca_signer");
      ERR_set_error(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE, nullptr);
      return take_openssl_error(SignerErrorKind::CaPasswordIncorrect);
    }
    mac_checked = true;
  }

  // Our own walk over the bags rather than PKCS12_parse, which in OpenSSL
  // 3.0 cannot open a file without a MAC under a password and words every
  // failure alike.
  SignerResult<detail::Pkcs12Contents> read = detail::read_pkcs12(p12.get(), use_pass, mac_checked);
  if (!read) return read.error();
  detail::Pkcs12Contents& found = read.value();

  // A certificate that no key matches counts among the others, so a file
  // holding certificates but no key has no user certificate either: what
  // that file lacks is the key.
  if (!found.cert && (found.key || found.other_certs == 0))
    return SignerError{SignerErrorKind::CertNotFound, {}};
  if (!found.key) return SignerError{SignerErrorKind::PKeyNotFound, {}};
  std::unique_ptr<EVP_PKEY, detail::KeyFree> key = std::move(found.key);
  std::unique_ptr<X509, detail::CertFree> cert = std::move(found.cert);

  SignerResult<std::string> person_id = cert_common_name(cert.get());
  if (!person_id) return person_id.error();
  return std::make_unique<CaSigner>(std::move(person_id).value(), public_ip, cert.release(),
                                    key.release());
}

}  // namespace velvona::pkisign
