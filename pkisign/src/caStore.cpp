/*
 * Keeps loaded signers in sharded maps and signs with them. Activation does the work that can fail
 * first, loading the file and checking its expiry date, and touches a shard only for the final
 * swap. Expiry reads and signing hash the person id to the same shard and use the signer in place,
 * without taking ownership, so they must hold the shared lock until their result is built.
 */
#include "pkisign/caStore.h"

#include <functional>
#include <mutex>

#include "pkiLog.h"
#include "pkisign/signing.h"

namespace velvona::pkisign {

using namespace std::chrono;

// The array is mutable, so this const method can hand out a writable shard, whose lock even const
// readers have to take.
CaStore::Shard& CaStore::shard_for(std::string_view person_id) const {
  return shards_[std::hash<std::string_view>{}(person_id) % kShards];
}

CaResult<bool> CaStore::activate_ca(std::string_view ca_path, std::string_view ca_passwd,
                                    std::optional<std::string_view> public_ip,
                                    Clock::time_point now) {
  if (!public_ip) return CaError{CaErrorKind::PublicIpNotAvailable, {}};

  SignerResult<std::unique_ptr<CaSigner>> loaded = load_ca_signer(ca_path, ca_passwd, *public_ip);
  if (!loaded) {
    // A wrong password gets a kind of its own, without the OpenSSL text, so that callers can tell
    // it from the other load failures.
    if (loaded.error().kind == SignerErrorKind::CaPasswordIncorrect)
      return CaError{CaErrorKind::CaPasswordError, {}};
    return ca_error_from(loaded.error());
  }
  std::unique_ptr<CaSigner> signer = std::move(loaded).value();

  SignerResult<UtcDateTime> not_after = cert_not_after(signer->certificate());
  if (!not_after) return ca_error_from(not_after.error());

  // Whole calendar days in UTC: a certificate is good through the last day
  // of its validity, whatever the hour of its notAfter.
  sys_days today = floor<days>(now);
  sys_days expiry = not_after.value().date();
  if (today > expiry) return CaError{CaErrorKind::CaExpired, {}};
  // With today the 10th, a certificate expiring on the 10th gives 0 and is still accepted, the
  // 19th gives 9 and warns, and the 20th gives 10 and passes silently.
  long long days_left = (expiry - today).count();
  if (days_left <= 9)
    VN_LOG_WARN(detail::kCaTarget, "CA expire after {} days.", days_left);

  // The replaced signer is freed after the lock is released.
  std::unique_ptr<CaSigner> replaced;
  Shard& shard = shard_for(signer->person_id());
  {
    std::unique_lock lock(shard.mu);
    // A first activation creates an empty slot here, which leaves replaced null. The id must be
    // read before signer is moved into the slot.
    std::unique_ptr<CaSigner>& slot = shard.signers[signer->person_id()];
    replaced = std::move(slot);
    slot = std::move(signer);
  }
  return true;
}

CaResult<UtcDateTime> CaStore::get_ca_expire_time(std::string_view person_id) const {
  Shard& shard = shard_for(person_id);
  std::shared_lock lock(shard.mu);
  // The map is keyed by std::string without a transparent hash, so the view is copied into a
  // string to search.
  auto it = shard.signers.find(std::string(person_id));
  if (it == shard.signers.end()) return CaError{CaErrorKind::CaNotActivated, std::string(person_id)};
  SignerResult<UtcDateTime> not_after = cert_not_after(it->second->certificate());
  if (!not_after) return ca_error_from(not_after.error());
  return not_after.value();
}

CaResult<std::string> CaStore::sign_with_ca(std::string_view person_id,
                                            std::string_view data) const {
  Shard& shard = shard_for(person_id);
  std::shared_lock lock(shard.mu);
  auto it = shard.signers.find(std::string(person_id));
  if (it == shard.signers.end()) return CaError{CaErrorKind::CaNotActivated, std::string(person_id)};
  SignerResult<std::string> signature = sign(*it->second, data);
  if (!signature) return ca_error_from(signature.error());
  return std::move(signature).value();
}

CaResult<std::string> CaStore::sign_with_time(bool simulation, std::string_view person_id) const {
  if (simulation) return std::string();
  Shard& shard = shard_for(person_id);
  std::shared_lock lock(shard.mu);
  auto it = shard.signers.find(std::string(person_id));
  if (it == shard.signers.end()) return CaError{CaErrorKind::CaNotActivated, std::string(person_id)};
  SignerResult<std::string> signature = sign_timestamped(*it->second);
  if (!signature) return ca_error_from(signature.error());
  return std::move(signature).value();
}

std::size_t CaStore::size() const {
  std::size_t n = 0;
  // Shards are locked one after another, not together, so while activations run the sum may match
  // no single moment.
  for (Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.signers.size();
  }
  return n;
}

}  // namespace velvona::pkisign
