#pragma once

// BLAKE3 in portable C++: the default hash, the keyed hash, key derivation
// and extendable output. Used for credential fingerprints and enum hashes,
// so it favours small inputs but streams anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velvona {

class Blake3 {
 public:
  static constexpr std::size_t kOutLen = 32;
  static constexpr std::size_t kKeyLen = 32;

  // The default (unkeyed) hash.
  Blake3() noexcept;
  static Blake3 keyed(std::span<const std::uint8_t, kKeyLen> key) noexcept;
  // Key derivation: the context text should be fixed and unique per use.
  static Blake3 derive_key(std::string_view context) noexcept;

  Blake3 &update(std::span<const std::uint8_t> data) noexcept;
  Blake3 &update(std::span<const std::byte> data) noexcept;
  Blake3 &update(std::string_view data) noexcept;

  // Finalising does not consume the state: more input may follow, and a
  // later finalize covers everything fed so far.
  std::array<std::uint8_t, kOutLen> finalize() const noexcept;
  // Extendable output of any length; the first 32 bytes equal finalize().
  void finalize(std::span<std::uint8_t> out) const noexcept;

  // Back to the empty input, keeping the mode and key.
  void reset() noexcept;

 private:
  Blake3(const std::uint32_t key[8], std::uint32_t flags) noexcept;

  struct Chunk {
    std::uint32_t cv[8];
    std::uint64_t counter;
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::size_t len() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };
  void start_chunk(std::uint64_t counter) noexcept;
  void chunk_update(const std::uint8_t *data, std::size_t n) noexcept;
  void push_chunk_cv(std::uint32_t cv[8], std::uint64_t total_chunks) noexcept;

  std::uint32_t key_[8];
  std::uint32_t flags_;
  Chunk chunk_;
  // Chaining values of complete subtrees, at most one per level; 2^54
  // chunks is more input than any 64-bit length can hold.
  std::uint32_t stack_[54][8];
  std::uint8_t stack_len_ = 0;
};

std::array<std::uint8_t, Blake3::kOutLen> blake3_hash(std::span<const std::uint8_t> data) noexcept;
std::array<std::uint8_t, Blake3::kOutLen> blake3_hash(std::string_view data) noexcept;

}  // namespace velvona
