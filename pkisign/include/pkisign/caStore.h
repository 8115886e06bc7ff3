#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkisign/caError.h"
#include "pkisign/caSigner.h"
#include "pkisign/certInfo.h"
#include "pkisign/preferWriterLock.h"

namespace velvona::pkisign {

// The certificates activated in one login session, by person id: the login
// session owns one, so every login starts empty. The key is always the
// person id from the certificate's own common name, never one the caller
// names. Any thread.
//
// Sharded: a person id hashes to one shard, each a map behind its own
// reader/writer lock. A lookup keeps its shard's read lock for the whole
// signing or expiry read, so signings run side by side and an activation
// that replaces an entry waits for those already signing (new ones queue
// behind it), then holds the write lock only for the swap. Nothing is read from disk or parsed under a lock.
class CaStore {
 public:
  using Clock = std::chrono::system_clock;

  // Loads the PKCS#12 file at ca_path with ca_passwd and stores it under its
  // person id, replacing an earlier entry for that person. public_ip is the
  // address the broker reported at login (none: PublicIpNotAvailable,
  // before the file is touched). A certificate whose expiry date (UTC) is
  // before today's fails with CaExpired; one that expires within 9 days is
  // accepted with a warning. A failed activation leaves the store as it was.
  // `now` stands in for the clock in tests.
  CaResult<bool> activate_ca(std::string_view ca_path, std::string_view ca_passwd,
                             std::optional<std::string_view> public_ip,
                             Clock::time_point now = Clock::now());

  // notAfter of the certificate activated for exactly person_id.
  CaResult<UtcDateTime> get_ca_expire_time(std::string_view person_id) const;

  // Base64 signature over data, with the certificate of person_id; not
  // percent-encoded, sent along with the very text signed.
  CaResult<std::string> sign_with_ca(std::string_view person_id, std::string_view data) const;

  // Percent-encoded signature over the identity text and the current time
  // for an order of an account of person_id. A simulation session signs
  // nothing and needs no certificate: the empty text.
  CaResult<std::string> sign_with_time(bool simulation, std::string_view person_id) const;

  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;

  struct Shard {
    PreferWriterLock mu;
    std::unordered_map<std::string, std::unique_ptr<CaSigner>> signers;
  };

  Shard& shard_for(std::string_view person_id) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace velvona::pkisign
