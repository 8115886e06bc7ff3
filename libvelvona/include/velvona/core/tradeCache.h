#pragma once
// The client's caches of the trades it placed or asked about, keyed by the
// order id text. Entries spread over shards by the key's hash; each shard
// is a map behind its own reader/writer lock, so writers of different ids
// never wait for each other. A lock is held only for one lookup and copy,
// or one read-modify-write of one entry, never across a request.
//
// Nothing removes an entry: one is added or replaced for as long as the
// client lives.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velvona {

template <class V>
class TradeCache {
 public:
  // A copy of the entry under `key`, or none. Any thread; takes the
  // shard's read lock.
  std::optional<V> find(const std::string &key) const {
    const Shard &s = shard_of(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Replaces (or adds) the entry under `key`. Any thread; takes the
  // shard's write lock. The replaced value is dropped after the lock.
  void store(const std::string &key, V value) {
    Shard &s = shard_of(key);
    std::optional<V> replaced;
    std::unique_lock lock(s.mu);
    auto [it, added] = s.map.try_emplace(key, std::move(value));
    if (!added) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(value);
    }
  }

  // Read-modify-write of one entry under the shard's write lock:
  // `change(current)` gets the entry (null when there is none) and gives
  // the value to store. A writer that read the entry earlier and stores
  // late can thus never put back what another writer replaced meanwhile.
  // Returns a copy of what was stored. `change` must not block.
  V update(const std::string &key, const std::function<V(const V *)> &change) {
    Shard &s = shard_of(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    V next = change(it == s.map.end() ? nullptr : &it->second);
    if (it == s.map.end()) {
      s.map.emplace(key, next);
    } else {
      it->second = next;
    }
    return next;
  }

  // Copies of every entry, shard by shard (one read lock at a time); the
  // order is the cache's own and promises nothing.
  std::vector<V> snapshot() const {
    std::vector<V> out;
    out.reserve(4);
    for (const Shard &s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto &[k, v] : s.map) out.push_back(v);
    }
    return out;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> map;
  };
  Shard &shard_of(const std::string &key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard &shard_of(const std::string &key) const {
    return shards_[std::hash<std::string>{}(key) % kShards];
  }
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

}  // namespace velvona
