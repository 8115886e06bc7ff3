/*
 * Reads the expiry time and the person id out of an X.509 certificate through OpenSSL. Both
 * readers clear the thread's error queue first, so that an error taken from it describes their own
 * call, and both only borrow the certificate.
 */
#include "pkisign/certInfo.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace velvona::pkisign {

using namespace std::chrono;

sys_days UtcDateTime::date() const {
  return sys_days{year_month_day{std::chrono::year{year}, std::chrono::month{month},
                                 std::chrono::day{day}}};
}

SignerResult<UtcDateTime> cert_not_after(const X509* cert) {
  ERR_clear_error();
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0),
                                                              &ASN1_TIME_free);
  int days = 0, secs = 0;
  // The difference is measured from the epoch: 1970-01-02 00:00:05 gives days 1 and secs 5, which
  // add up to 86405 seconds below.
  if (!not_after || !epoch || !ASN1_TIME_diff(&days, &secs, epoch.get(), not_after))
    return take_openssl_error();

  // days and secs share a sign, so a time before 1970 comes out negative and
  // floor() still lands on its calendar day.
  sys_seconds at{seconds{static_cast<long long>(days) * 86400 + secs}};
  // One second before 1970 is -1: floor gives 1969-12-31 and leaves 86399 seconds, 23:59:59.
  // Truncation would give 1970-01-01 and a negative time of day.
  sys_days date = floor<std::chrono::days>(at);
  year_month_day ymd{date};
  if (!ymd.ok())
    return SignerError{SignerErrorKind::DatetimeParse,
                       "seconds since the epoch out of range: " +
                           std::to_string(at.time_since_epoch().count())};
  hh_mm_ss tod{at - date};
  return UtcDateTime{static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(tod.hours().count()),
                     static_cast<unsigned>(tod.minutes().count()),
                     static_cast<unsigned>(tod.seconds().count())};
}

SignerResult<std::string> cert_common_name(const X509* cert) {
  ERR_clear_error();
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, so the first of several common names wins.
  int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return SignerError{SignerErrorKind::CertPersonIdNotFound, {}};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer and returns its length in bytes, or a negative number on failure;
  // the text is copied by that length before the buffer is freed.
  int n = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
  if (n < 0) return take_openssl_error();
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  // The common name reads "<person id>-<anything>"; only the id keys the store.
  return name.substr(0, name.find('-'));
}

}  // namespace velvona::pkisign
