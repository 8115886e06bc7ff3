/*
 * Computes BLAKE3 hashes incrementally, in plain, keyed and key-derivation modes that differ only
 * in the key words and flag bits given to the compressions. Input passes from update through
 * chunk_update into 64-byte blocks and 1024-byte chunks; a finished chunk becomes a chaining value
 * that push_chunk_cv merges into a stack of subtrees. The newest chunk stays open until more input
 * arrives, since the root flag has to reach the tree's last compression and no earlier one.
 * finalize folds the open chunk with the stack in a copy, so more input can follow it.
 */
#include "velvona/blake3.h"

#include <algorithm>
#include <cstring>

namespace velvona {

namespace {

// The BLAKE3 initial values, shared with SHA-256. They serve twice: as the key of the unkeyed mode
// and, through their first four words, as state words 8 to 11 of every compression.
constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags, one bit each, mixed into every compression.
constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;
constexpr std::uint32_t kDeriveKeyContext = 1u << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1u << 6;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// The message word order of each of the seven rounds: round r uses the
// permutation applied r times to 0..15, precomputed so that the rounds need
// no shuffling of the block.
constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void store32(std::uint8_t *p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void g(std::uint32_t *v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The full 16-word state after compressing one 64-byte block.
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  for (const auto &s : kSchedule) {
    // The first four calls mix the columns of the 4x4 state and the next four its diagonals, so in
    // each round every word is touched twice.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    // The lower half is the chaining value; the upper half, fed forward with the input cv, matters
    // only for root output.
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

// Compresses in place, keeping only the chaining value.
void compress_cv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  // compress writes 16 words and still reads cv in its last loop, so the result goes to a separate
  // buffer before the first 8 words replace cv.
  std::uint32_t out[16];
  compress(cv, block, counter, block_len, flags, out);
  std::memcpy(cv, out, 32);
}

// A node whose last compression has not run yet: it becomes either a
// chaining value (an inner node) or the root output.
struct Node {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, 32);
    compress_cv(out, block, counter, block_len, flags);
  }
  // Output block t is the root compression with counter t.
  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t t = 0;
    std::uint32_t words[16];
    std::uint8_t bytes[64];
    // For 100 bytes this runs twice: t = 0 fills 64 and t = 1 the remaining 36. A longer output
    // therefore begins with the shorter one. An empty span compresses nothing.
    for (std::size_t pos = 0; pos < out.size(); pos += 64, ++t) {
      compress(cv, block, t, block_len, flags | kRoot, words);
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      std::memcpy(out.data() + pos, bytes, std::min<std::size_t>(64, out.size() - pos));
    }
  }
};

Node parent_node(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                 std::uint32_t flags) {
  Node n;
  std::memcpy(n.cv, key, 32);
  for (int i = 0; i < 8; ++i) {
    store32(n.block + 4 * i, left[i]);
    store32(n.block + 32 + 4 * i, right[i]);
  }
  n.counter = 0;
  n.block_len = kBlockLen;
  n.flags = flags | kParent;
  return n;
}

}  // namespace

Blake3::Blake3() noexcept : Blake3(kIv, 0) {}

// key_ has to be set before start_chunk, which copies it into the chunk's cv. It has to stay
// unchanged afterwards, because each chunk and parent starts from it.
Blake3::Blake3(const std::uint32_t key[8], std::uint32_t flags) noexcept : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  start_chunk(0);
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, kKeyLen> key) noexcept {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return Blake3(words, kKeyedHash);
}

// Works in two stages: the context string is hashed under its own flag, and the 32-byte result
// becomes the key for the material that the caller then feeds to the returned hasher.
Blake3 Blake3::derive_key(std::string_view context) noexcept {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.update(context);
  const auto context_key = ctx.finalize();
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = load32(context_key.data() + 4 * i);
  return Blake3(words, kDeriveKeyMaterial);
}

void Blake3::reset() noexcept {
  stack_len_ = 0;
  start_chunk(0);
}

void Blake3::start_chunk(std::uint64_t counter) noexcept {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// The last block of a chunk always stays buffered, because only at the end
// is it known whether it closes the chunk (and maybe the whole tree).
void Blake3::chunk_update(const std::uint8_t *data, std::size_t n) noexcept {
  while (n > 0) {
    if (chunk_.block_len == kBlockLen) {
      compress_cv(chunk_.cv, chunk_.block, chunk_.counter, kBlockLen,
                  flags_ | (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    // With an empty buffer, 130 bytes compress two blocks in place and buffer 2; 128 bytes
    // compress one and buffer 64.
    if (chunk_.block_len == 0) {
      // Whole blocks straight from the input, all but a possible last one.
      while (n > kBlockLen) {
        compress_cv(chunk_.cv, data, chunk_.counter, kBlockLen,
                    flags_ | (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
        ++chunk_.blocks_compressed;
        data += kBlockLen;
        n -= kBlockLen;
      }
    }
    const std::size_t take = std::min<std::size_t>(kBlockLen - chunk_.block_len, n);
    std::memcpy(chunk_.block + chunk_.block_len, data, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    data += take;
    n -= take;
  }
}

// Merges completed subtrees lazily: after total_chunks chunks, one subtree
// per set bit of total_chunks remains, so each trailing zero bit is one merge.
void Blake3::push_chunk_cv(std::uint32_t cv[8], std::uint64_t total_chunks) noexcept {
  // cv is the newest, rightmost subtree and the stack top its left neighbour of equal size. For
  // total_chunks = 4 the stack holds the pair 1-2 and chunk 3: the loop joins 3 with 4, then 1-2
  // with 3-4, and one entry is pushed. total_chunks must not be 0, or the loop would not end.
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    parent_node(stack_[stack_len_], cv, key_, flags_).chaining_value(cv);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_], cv, 32);
  ++stack_len_;
}

Blake3 &Blake3::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t *p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // Closed only when further input exists. After exactly 1024 bytes the chunk stays open and the
    // stack empty, so finalize can make it the root.
    if (chunk_.len() == kChunkLen) {
      Node last{};
      std::memcpy(last.cv, chunk_.cv, 32);
      std::memcpy(last.block, chunk_.block, kBlockLen);
      last.counter = chunk_.counter;
      last.block_len = chunk_.block_len;
      last.flags = flags_ | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      std::uint32_t cv[8];
      last.chaining_value(cv);
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      start_chunk(total);
    }
    const std::size_t take = std::min(kChunkLen - chunk_.len(), n);
    chunk_update(p, take);
    p += take;
    n -= take;
  }
  return *this;
}

Blake3 &Blake3::update(std::span<const std::byte> data) noexcept {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data.data()),
                                              data.size()));
}

Blake3 &Blake3::update(std::string_view data) noexcept {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data.data()),
                                              data.size()));
}

void Blake3::finalize(std::span<std::uint8_t> out) const noexcept {
  Node node{};
  std::memcpy(node.cv, chunk_.cv, 32);
  // Bytes past block_len may be left over from an earlier block, since start_chunk and
  // chunk_update reset just the length; the zero fill keeps them out of the hash. Empty input
  // gives one zero block of length 0.
  std::memset(node.block, 0, kBlockLen);
  std::memcpy(node.block, chunk_.block, chunk_.block_len);
  node.counter = chunk_.counter;
  node.block_len = chunk_.block_len;
  node.flags = flags_ | kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  // Folds from the top of the stack down, newest and smallest subtree first, with the running node
  // as right child. Three chunks leave one entry for chunks 1-2 and chunk 3 in node, so one parent
  // is built. The last node stays uncompressed, and root_bytes adds kRoot to it.
  for (int i = stack_len_; i-- > 0;) {
    std::uint32_t cv[8];
    node.chaining_value(cv);
    node = parent_node(stack_[i], cv, key_, flags_);
  }
  node.root_bytes(out);
}

std::array<std::uint8_t, Blake3::kOutLen> Blake3::finalize() const noexcept {
  std::array<std::uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

std::array<std::uint8_t, Blake3::kOutLen> blake3_hash(std::span<const std::uint8_t> data) noexcept {
  return Blake3().update(data).finalize();
}

std::array<std::uint8_t, Blake3::kOutLen> blake3_hash(std::string_view data) noexcept {
  return Blake3().update(data).finalize();
}

}  // namespace velvona
