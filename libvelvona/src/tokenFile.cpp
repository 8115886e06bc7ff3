// The token file of one slot: JSON metadata in clear and the sealed
// MessagePack payload, and the credential-derived fingerprint and key.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "poolEntry.h"
#include "velvona/blake3.h"
#include "velvona/codec/record.h"
#include "velvona/codec/text.h"
#include "velvona/core/tokenPool.h"

namespace velvona {

// The payload's MessagePack form: a five-element array when written (the
// pool's writer is positional, accounts become six-element arrays); read as
// that array or as a map by field name or position 0 to 4.
constexpr auto codec_record(TokenPayload *) {
  using namespace codec;
  return record<TokenPayload>("TokenPayload", field<&TokenPayload::token>("token"),
                              field<&TokenPayload::client_name>("client_name"),
                              field<&TokenPayload::accounts>("accounts"),
                              field<&TokenPayload::lock_file>("lock_file", kOptional),
                              field<&TokenPayload::ip_address>("ip_address", kDefaulted));
}

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kNonceLen = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t kTagLen = crypto_aead_chacha20poly1305_ietf_ABYTES;       // 16
// The cipher's failures carry no cause, on purpose: one text for all.
constexpr const char *kOpaqueCipherError = "aead error";

std::atomic<EntropySource> g_entropy{&::getentropy};

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// ---- JSON reading with duplicate-key detection ----

// An input iterator over the text that counts what the parser has read, so
// that each value's end can be told as a position in the text.
struct CountingIt {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;
  const char *p = nullptr;
  std::size_t *read = nullptr;
  reference operator*() const { return *p; }
  CountingIt &operator++() {
    ++p;
    ++*read;
    return *this;
  }
  CountingIt operator++(int) {
    CountingIt old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIt &o) const { return p == o.p; }
  bool operator!=(const CountingIt &o) const { return p != o.p; }
};

// Builds the document like the library's own parser but refuses a key that
// an object already holds; the stock parser would keep the last one. It
// notes where each value ends, by its path ("/metadata/slot_id"; "" for the
// whole document), for the position an error text ends with.
class StrictBuilder {
 public:
  explicit StrictBuilder(const std::size_t *read) : read_(read) {}
  json root;
  std::string error;
  std::size_t error_at = 0;
  std::map<std::string, std::size_t> ends;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  // A number is known to end only once the character after it is read.
  bool number_integer(json::number_integer_t v) { return put(v, true, 1) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v, true, 1) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t &) {
    return put(v, true, 1) != nullptr;
  }
  bool string(json::string_t &v) { return put(std::move(v)) != nullptr; }
  bool binary(json::binary_t &v) { return put(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    std::string path = path_of_next();
    stack_.push_back(put(json::object(), false));
    keys_.emplace_back();
    paths_.push_back(std::move(path));
    return true;
  }
  bool key(json::string_t &k) {
    if (!keys_.back().insert(k).second) {
      error = "duplicate field `" + k + "`";
      error_at = *read_;
      return false;
    }
    key_ = k;
    return true;
  }
  bool end_object() { return end_container(); }
  bool start_array(std::size_t) {
    std::string path = path_of_next();
    stack_.push_back(put(json::array(), false));
    keys_.emplace_back();
    paths_.push_back(std::move(path));
    return true;
  }
  bool end_array() { return end_container(); }
  bool parse_error(std::size_t at, const std::string &, const nlohmann::detail::exception &ex) {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ...":
    // the position is given the one way every other text gives it.
    if (auto p = error.find(": "); p != std::string::npos) error.erase(0, p + 2);
    error_at = at;
    return false;
  }

 private:
  // The path the next value takes: its parent's and its key or index.
  std::string path_of_next() const {
    if (stack_.empty()) return "";
    const json &top = *stack_.back();
    if (top.is_array()) return paths_.back() + "/" + std::to_string(top.size());
    return paths_.back() + "/" + key_;
  }
  bool end_container() {
    ends[paths_.back()] = *read_;
    stack_.pop_back();
    keys_.pop_back();
    paths_.pop_back();
    return true;
  }
  template <class V>
  json *put(V &&v, bool scalar = true, std::size_t read_past = 0) {
    if (scalar) ends[path_of_next()] = *read_ - std::min(read_past, *read_);
    if (stack_.empty()) {
      root = json(std::forward<V>(v));
      return &root;
    }
    json &top = *stack_.back();
    if (top.is_array()) {
      top.push_back(json(std::forward<V>(v)));
      return &top.back();
    }
    json &slot = top[key_];
    slot = json(std::forward<V>(v));
    return &slot;
  }

  const std::size_t *read_;
  std::vector<json *> stack_;
  std::vector<std::set<std::string>> keys_;
  std::vector<std::string> paths_;
  std::string key_;
};

// " at line L column C" of the character before `offset` (1-based, as the
// JSON decoder's own texts count).
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

std::string describe(const json &j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case json::value_t::string: return fmt::format("string \"{}\"", j.get<std::string>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads one field value; returns the failure text or empty.
std::string read_u(const json &j, std::uint64_t max, std::string_view expected, std::uint64_t &out) {
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
    if (out <= max) return {};
    return fmt::format("invalid value: {}, expected {}", describe(j), expected);
  }
  if (j.is_number_integer()) return fmt::format("invalid value: {}, expected {}", describe(j), expected);
  return fmt::format("invalid type: {}, expected {}", describe(j), expected);
}

std::string read_i64(const json &j, std::int64_t &out) {
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return fmt::format("invalid value: {}, expected i64", describe(j));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
    return {};
  }
  return fmt::format("invalid type: {}, expected i64", describe(j));
}

// The object or positional array of a record: the value of each field name,
// nullptr for an absent one; an error text when the form is wrong.
std::string fields_of(const json &j, std::span<const std::string_view> names, std::size_t min_len,
                      std::string_view what, std::vector<const json *> &out) {
  out.assign(names.size(), nullptr);
  if (j.is_object()) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      auto it = j.find(std::string(names[k]));
      if (it != j.end()) out[k] = &*it;
    }
    return {};
  }
  if (j.is_array()) {
    if (j.size() < min_len || j.size() > names.size()) {
      return fmt::format("invalid length {}, expected {}", j.size(), what);
    }
    for (std::size_t k = 0; k < j.size(); ++k) out[k] = &j[k];
    return {};
  }
  return fmt::format("invalid type: {}, expected {}", describe(j), what);
}

constexpr std::string_view kMetaNames[] = {"version",     "credentials_fingerprint",
                                           "simulation",  "slot_id",
                                           "expires_at",  "created_at",
                                           "process_id",  "last_heartbeat"};
constexpr std::string_view kFileNames[] = {"metadata", "encrypted_payload"};

// A reading failure and the path of the value it is about.
struct FieldFault {
  std::string text;
  std::string path;
  bool failed() const { return !text.empty(); }
};

// The path of field `k` of the object or array at `base`.
std::string field_path(const json &j, const std::string &base,
                       std::span<const std::string_view> names, std::size_t k) {
  return base + "/" + (j.is_array() ? std::to_string(k) : std::string(names[k]));
}

FieldFault parse_metadata(const json &j, const std::string &at, TokenMetadata &m) {
  std::vector<const json *> f;
  if (auto e = fields_of(j, kMetaNames, 6, "struct TokenMetadata", f); !e.empty()) return {e, at};
  for (std::size_t k = 0; k < 6; ++k) {
    if (!f[k]) return {fmt::format("missing field `{}`", kMetaNames[k]), at};
  }
  auto path = [&](std::size_t k) { return field_path(j, at, kMetaNames, k); };
  std::uint64_t u = 0;
  if (auto e = read_u(*f[0], 0xff, "u8", u); !e.empty()) return {e, path(0)};
  m.version = static_cast<std::uint8_t>(u);
  if (!f[1]->is_string()) {
    return {fmt::format("invalid type: {}, expected a string", describe(*f[1])), path(1)};
  }
  m.credentials_fingerprint = f[1]->get<std::string>();
  if (!f[2]->is_boolean()) {
    return {fmt::format("invalid type: {}, expected a boolean", describe(*f[2])), path(2)};
  }
  m.simulation = f[2]->get<bool>();
  if (auto e = read_u(*f[3], 0xffffffffu, "u32", u); !e.empty()) return {e, path(3)};
  m.slot_id = static_cast<std::uint32_t>(u);
  if (auto e = read_i64(*f[4], m.expires_at); !e.empty()) return {e, path(4)};
  if (auto e = read_i64(*f[5], m.created_at); !e.empty()) return {e, path(5)};
  m.process_id.reset();
  if (f[6] && !f[6]->is_null()) {
    if (auto e = read_u(*f[6], 0xffffffffu, "u32", u); !e.empty()) return {e, path(6)};
    m.process_id = static_cast<std::uint32_t>(u);
  }
  m.last_heartbeat.reset();
  if (f[7] && !f[7]->is_null()) {
    std::int64_t v = 0;
    if (auto e = read_i64(*f[7], v); !e.empty()) return {e, path(7)};
    m.last_heartbeat = v;
  }
  return {};
}

// The failure text, ending with the line and column of the fault, or
// empty.
std::string parse_token_file(const std::string &text, TokenMetadata &meta, std::string &sealed_b64) {
  std::size_t read = 0;
  StrictBuilder b(&read);
  CountingIt first{text.data(), &read}, last{text.data() + text.size(), &read};
  if (!json::sax_parse(first, last, &b)) {
    return (b.error.empty() ? std::string("invalid JSON") : b.error) + position_text(text, b.error_at);
  }
  auto fault = [&]() -> FieldFault {
    std::vector<const json *> f;
    if (auto e = fields_of(b.root, kFileNames, 2, "struct TokenFile", f); !e.empty()) return {e, ""};
    for (std::size_t k = 0; k < 2; ++k) {
      if (!f[k]) return {fmt::format("missing field `{}`", kFileNames[k]), ""};
    }
    if (auto e = parse_metadata(*f[0], field_path(b.root, "", kFileNames, 0), meta); e.failed()) {
      return e;
    }
    if (!f[1]->is_string()) {
      return {fmt::format("invalid type: {}, expected a string", describe(*f[1])),
              field_path(b.root, "", kFileNames, 1)};
    }
    sealed_b64 = f[1]->get<std::string>();
    return {};
  }();
  if (!fault.failed()) return {};
  auto end = b.ends.find(fault.path);
  return fault.text + position_text(text, end == b.ends.end() ? text.size() : end->second);
}

std::string token_file_text(const TokenMetadata &m, const std::string &sealed_b64) {
  ordered_json meta;
  meta["version"] = 1;
  meta["credentials_fingerprint"] = m.credentials_fingerprint;
  meta["simulation"] = m.simulation;
  meta["slot_id"] = m.slot_id;
  meta["expires_at"] = m.expires_at;
  meta["created_at"] = m.created_at;
  meta["process_id"] = m.process_id ? ordered_json(*m.process_id) : ordered_json(nullptr);
  meta["last_heartbeat"] = m.last_heartbeat ? ordered_json(*m.last_heartbeat) : ordered_json(nullptr);
  ordered_json file;
  file["metadata"] = std::move(meta);
  file["encrypted_payload"] = sealed_b64;
  return file.dump(2);
}

// Writes the whole text to a fresh 0600 file descriptor.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole of a regular file of the pool, never reached through a link:
// a planted link, folder, FIFO or device under the name is refused rather
// than followed, waited on or read without end.
PoolResult<std::string> read_regular_file(const TokenPool &pool, const std::string &name) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = ::openat(pool.dir_fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (auto st = pool_entry::entry_at(pool.dir_fd(), name)) {
      if (auto why = pool_entry::refusal(*st)) return TokenPoolError::unsafe_entry(pool.dir() / name, *why);
    }
    return TokenPoolError::io(errno_text(err));
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (auto why = pool_entry::refusal(st)) {
    ::close(fd);
    return TokenPoolError::unsafe_entry(pool.dir() / name, *why);
  }
  std::string text;
  char buf[4096];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  ::close(fd);
  if (err != 0) return TokenPoolError::io(errno_text(err));
  return text;
}

}  // namespace

std::string TokenPoolError::text() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + message_;
    case Kind::Serialization: return "Serialization error: " + message_;
    case Kind::Encryption: return "Encryption error: " + message_;
    case Kind::Lock: return "Lock error: " + message_;
    case Kind::NoAvailableSlot: return "No available token slot";
    case Kind::InvalidTokenFormat: return "Invalid token format";
    case Kind::UnsafeFolder:
    case Kind::UnsafeEntry: return message_;
  }
  return {};
}

TokenPoolError TokenPoolError::unsafe_entry(const std::filesystem::path &entry,
                                            std::string_view why) {
  return {Kind::UnsafeEntry, "Token pool entry " + codec::utf8_lossy(entry.native()) +
                                 " is refused: it is " + std::string(why)};
}

std::string fingerprint_credentials(std::string_view key, std::string_view secret_key,
                                    bool simulation) {
  Blake3 h;
  h.update(key).update(":").update(simulation ? "true" : "false").update(":").update(secret_key);
  auto digest = h.finalize();
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t k = 0; k < 8; ++k) {
    out += kHex[digest[k] >> 4];
    out += kHex[digest[k] & 15];
  }
  return out;
}

std::array<std::uint8_t, 32> payload_key(std::string_view key, std::string_view secret_key) {
  Blake3 h;
  h.update(key).update(":").update(secret_key);
  return h.finalize();
}

PoolResult<std::vector<std::uint8_t>> encrypt_payload(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> plaintext) {
  if (key.size() < crypto_aead_chacha20poly1305_ietf_KEYBYTES) {
    return TokenPoolError::encryption("Encryption failed: " + std::string(kOpaqueCipherError));
  }
  if (plaintext.size() >= crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return TokenPoolError::encryption("Encryption failed: " + std::string(kOpaqueCipherError));
  }
  if (sodium_init() < 0) {
    return TokenPoolError::encryption("Encryption failed: crypto library unavailable");
  }
  std::vector<std::uint8_t> out(kNonceLen + plaintext.size() + kTagLen);
  // A nonce that is not fresh would let two seals under one key be
  // combined, so a failing random source fails the write.
  if (g_entropy.load()(out.data(), kNonceLen) != 0) {
    return TokenPoolError::encryption("Failed to draw a nonce: " + errno_text(errno));
  }
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &clen, plaintext.data(),
                                            plaintext.size(), nullptr, 0, nullptr, out.data(),
                                            key.data());
  out.resize(kNonceLen + clen);
  return out;
}

EntropySource set_entropy_source(EntropySource source) { return g_entropy.exchange(source); }

PoolResult<std::vector<std::uint8_t>> decrypt_payload(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceLen) return TokenPoolError::encryption("Invalid encrypted data");
  const std::size_t rest = sealed.size() - kNonceLen;
  if (key.size() < crypto_aead_chacha20poly1305_ietf_KEYBYTES || rest < kTagLen ||
      sodium_init() < 0) {
    return TokenPoolError::encryption("Decryption failed: " + std::string(kOpaqueCipherError));
  }
  std::vector<std::uint8_t> plain(rest - kTagLen);
  unsigned long long mlen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &mlen, nullptr,
                                                sealed.data() + kNonceLen, rest, nullptr, 0,
                                                sealed.data(), key.data()) != 0) {
    return TokenPoolError::encryption("Decryption failed: " + std::string(kOpaqueCipherError));
  }
  plain.resize(mlen);
  return plain;
}

std::filesystem::path lock_file_path(const std::filesystem::path &dir, std::uint32_t slot) {
  return dir / pool_entry::lock_name(slot);
}

std::filesystem::path token_file_path(const std::filesystem::path &dir, std::uint32_t slot) {
  return dir / pool_entry::token_name(slot);
}

PoolStatus write_token_file(const TokenPool &pool, const TokenSlot &held, TokenRecord &record) {
  record.metadata.slot_id = held.number();
  codec::Writer w;
  w.set_positional(true);
  codec::RecordCodec::write(w, record.payload);
  std::string plain = w.take();
  auto sealed = encrypt_payload(pool.key(), codec::as_bytes(plain));
  sodium_memzero(plain.data(), plain.size());
  if (!sealed) return sealed.error();
  const std::string text = token_file_text(record.metadata, detail::base64_encode(sealed.value()));

  const int dir = pool.dir_fd();
  const std::string target = pool_entry::token_name(held.number());
  const std::string tmp = pool_entry::temporary_name(held.number());
  // A folder can be neither removed nor renamed over: refused before
  // anything is written. Anything else under the two names is replaced.
  for (const std::string *name : {&target, &tmp}) {
    auto st = pool_entry::entry_at(dir, *name);
    if (st && S_ISDIR(st->st_mode)) return TokenPoolError::unsafe_entry(pool.dir() / *name, "a folder");
  }
  // A temporary file of a write that failed, or anything planted under its
  // name, goes first (unlink removes a link, not what it points to); the
  // new one is then made here and nowhere else: O_EXCL refuses a name that
  // reappeared, O_NOFOLLOW a link.
  ::unlinkat(dir, tmp.c_str(), 0);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return TokenPoolError::io(errno_text(errno));
  // The file is this write's own; a narrow umask must not leave it
  // unreadable to its owner.
  ::fchmod(fd, 0600);
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return TokenPoolError::io(errno_text(err));
  if (::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) {
    return TokenPoolError::io(errno_text(errno));
  }
  return std::monostate{};
}

PoolResult<TokenRecord> read_token_file(const TokenPool &pool, std::uint32_t slot) {
  const std::string name = pool_entry::token_name(slot);
  if (!pool_entry::entry_at(pool.dir_fd(), name)) {
    return TokenPoolError::io("Token file not found for slot " + std::to_string(slot));
  }
  auto file = read_regular_file(pool, name);
  if (!file) return file.error();
  const std::string text = std::move(file).value();

  TokenRecord rec;
  std::string sealed_b64;
  if (auto e = parse_token_file(text, rec.metadata, sealed_b64); !e.empty()) {
    return TokenPoolError::serialization(e);
  }
  std::string why;
  auto sealed = detail::base64_decode(sealed_b64, &why);
  if (!sealed) return TokenPoolError::encryption("Failed to decode base64: " + why);
  auto plain = decrypt_payload(pool.key(), *sealed);
  if (!plain) return plain.error();
  auto payload = codec::decode<TokenPayload>(plain.value());
  sodium_memzero(plain.value().data(), plain.value().size());
  if (!payload) {
    return TokenPoolError::encryption("Failed to deserialize payload: " + payload.error().text);
  }
  rec.payload = std::move(payload).value();
  return rec;
}

}  // namespace velvona
