/*
 * Exercises a pool of numbered slots in which logins share session tokens: token_N.json holds
 * readable metadata and a sealed payload, and .lock_N says who holds slot N. Each fixture test
 * opens a pool in its own temporary home, stores a token, then reads, edits or reclaims the slot
 * and checks both the results and the files on disk. A ClaimedSlot keeps its slot locked while it
 * lives, so many tests depend on where that object goes out of scope. Forked children stand in for
 * other processes holding locks. The later tests hand a claimed slot to a background heartbeat and
 * check that dropping its guard, or logging out, leaves the right state behind.
 */
#include "velvona/core/tokenPool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "coreTestUtil.h"
#include "velvona/core/runtime.h"

namespace velvona {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr const char *kKey = "APIKEY0123456789";
constexpr const char *kSecret = "4vN4LU0xGEJ67VIIXZgKnxoMTOPz8yvIMww4R0cjAOk";

// Cuts the time down to whole seconds, the unit of the exp claim and of the metadata times. Two
// calls a millisecond apart can therefore differ by 1, which the tests at exact limits have to
// allow for.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Encodes with the URL alphabet and no padding. Bits gather in acc and leave six at a time; bits
// that overflow its 32 were already emitted. For "f" (01100110) the loop emits 011001, which is 25
// or 'Z', and the two bits left over, 10, are shifted to 100000, which is 32 or 'g', giving "Zg".
std::string b64url(std::string_view in) {
  static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// The claims go in exactly as given, so a test can also pass broken JSON. The third part is fixed
// text; no signature is computed.
std::string token_with_claims(std::string_view claims_json) {
  return b64url(R"({"alg":"none"})") + "." + b64url(claims_json) + ".c2ln";
}
// A negative count gives a token that has already expired.
std::string token_expiring_in(std::int64_t seconds) {
  return token_with_claims("{\"exp\": " + std::to_string(now_s() + seconds) + "}");
}

// Gives an empty string when the file can't be opened, so a check that some text is absent means
// something only where the file is known to exist.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces the content in place, without the slot's lock and without a temporary file. An existing
// file keeps its mode.
void spit(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
// Keeps the permission bits and the set-id and sticky bits, and drops the file type, so the result
// compares directly with values such as 0600.
unsigned mode_of(const fs::path &p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only the type and the id vary; the other fields are fixed so that same() can compare an account
// read back with one built afresh.
Account account(codec::AccountType t, std::string id) {
  Account a;
  a.account_type = t;
  a.person_id = "A123456789";
  a.broker_id = "9A95";
  a.account_id = std::move(id);
  a.signed_ = true;
  a.username = "Tester";
  return a;
}

// Compares field by field, so a field added to Account goes unchecked until it is named here too.
bool same(const Account &a, const Account &b) {
  return a.account_type == b.account_type && a.person_id == b.person_id &&
         a.broker_id == b.broker_id && a.account_id == b.account_id && a.signed_ == b.signed_ &&
         a.username == b.username;
}

// A fresh pool under its own VN_HOME_PATH for every test.
class TokenPoolTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so VN_HOME_PATH already points at this test's own folder
  // when the pool is opened.
  void SetUp() override {
    auto p = open_token_pool(kKey, kSecret);
    ASSERT_TRUE(p) << p.error().text();
    pool = p.value();
  }
  // Built from the home folder rather than asked of the pool, so the tests also pin down where the
  // pool puts its files.
  fs::path dir() const { return home.path() / "token_pool"; }

  // Rewrites a slot's file as if its holder had put `edit` into it; the
  // test stands in for the holder, so no lock is taken.
  template <class F>
  void edit_slot(std::uint32_t n, F &&edit) {
    // The record comes back opened, so the edit may change metadata and payload alike; the write
    // below seals it again.
    auto rec = read_token_file(*pool, n);
    ASSERT_TRUE(rec) << rec.error().text();
    edit(rec.value());
    // The descriptor -1 means that no lock is held. This lets a test change the file even while a
    // ClaimedSlot or a heartbeat has the slot locked.
    TokenSlot as_holder(n, lock_file_path(dir(), n), -1);
    auto st = write_token_file(*pool, as_holder, rec.value());
    ASSERT_TRUE(st) << st.error().text();
  }

  // The slot stays locked for as long as the returned ClaimedSlot lives. A bare store(); drops it
  // at the end of the statement, which leaves the token on disk and the slot unlocked.
  ClaimedSlot store(std::int64_t seconds_left = 24 * 3600, bool simulation = false) {
    auto r = store_token(*pool, kKey, kSecret, simulation, token_expiring_in(seconds_left),
                         "KEY/1", {account(codec::AccountType::Stock, "0001")}, "10.0.0.1");
    EXPECT_TRUE(r) << r.error().text();
    return std::move(r).value();
  }

  // Must stay above env, whose initialiser reads its path. Members are destroyed in reverse order,
  // so the pool goes first and the folder last.
  TempDir home;
  ScopedEnv env{"VN_HOME_PATH", home.path().string()};
  std::shared_ptr<const TokenPool> pool;
};

// Under umask 0 the system strips no bits from a new file, so the 0600 seen below comes from the
// pool itself and not from the environment.
TEST_F(TokenPoolTest, DirectoryAndFilesAreOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  ClaimedSlot c = store();
  ::umask(old);
  EXPECT_EQ(c.slot.number(), 1u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / "token_1.json"), 0600u);
  EXPECT_EQ(mode_of(dir() / ".lock_1"), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "token_1.tmp"));
}

// Opening an existing file leaves its mode alone, so asking for 0600 at creation would not be
// enough here: a leftover 0644 temporary file must not pass its mode on to the token file.
TEST_F(TokenPoolTest, StaleTemporaryFileWithWideModeIsTightened) {
  spit(dir() / "token_1.tmp", "half a write");
  ::chmod((dir() / "token_1.tmp").c_str(), 0644);
  ClaimedSlot c = store();
  EXPECT_EQ(mode_of(dir() / "token_1.json"), 0600u);
}

// The token, the address and the client name must not show up in the file's text, while the
// metadata stays readable without the key.
TEST_F(TokenPoolTest, WrittenRecordReadsBackAndKeepsSecretsOutOfTheFile) {
  ClaimedSlot c = store();
  auto text = slurp(dir() / "token_1.json");
  EXPECT_EQ(text.find(c.record.payload.token), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.1"), std::string::npos);
  EXPECT_EQ(text.find("KEY/1"), std::string::npos);

  auto back = read_token_file(*pool, 1);
  ASSERT_TRUE(back) << back.error().text();
  const TokenRecord &r = back.value();
  EXPECT_EQ(r.metadata.credentials_fingerprint, fingerprint_credentials(kKey, kSecret, false));
  EXPECT_EQ(r.metadata.slot_id, 1u);
  EXPECT_EQ(r.metadata.process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r.payload.token, c.record.payload.token);
  EXPECT_EQ(r.payload.client_name, "KEY/1");
  EXPECT_EQ(r.payload.ip_address, "10.0.0.1");
  EXPECT_EQ(r.payload.lock_file, (dir() / ".lock_1").string());
  ASSERT_EQ(r.payload.accounts.size(), 1u);
  EXPECT_TRUE(same(r.payload.accounts[0], account(codec::AccountType::Stock, "0001")));

  // Every write draws a new nonce.
  std::string first = nlohmann::json::parse(text)["encrypted_payload"];
  // An edit that changes nothing still writes the file, so the same content gets sealed twice.
  // Only a new nonce can make the two payloads differ.
  edit_slot(1, [](TokenRecord &) {});
  std::string second = nlohmann::json::parse(slurp(dir() / "token_1.json"))["encrypted_payload"];
  EXPECT_NE(first, second);
  EXPECT_EQ(read_token_file(*pool, 1).value().payload.token, c.record.payload.token);
}

// Fixes the file's layout byte for byte. The record sets neither a slot number nor a holder, yet
// the file shows slot 2, taken from the slot written to, and null for the two absent values.
TEST_F(TokenPoolTest, FileLayoutIsPrettyPrintedInFieldOrder) {
  TokenRecord r;
  r.metadata.credentials_fingerprint = "0123456789abcdef";
  r.metadata.expires_at = 2000000000;
  r.metadata.created_at = 1700000000;
  r.payload.token = "t";
  TokenSlot held(2, lock_file_path(dir(), 2), -1);
  ASSERT_TRUE(write_token_file(*pool, held, r));
  std::string text = slurp(dir() / "token_2.json");
  const std::string head =
      "{\n  \"metadata\": {\n    \"version\": 1,\n    \"credentials_fingerprint\": \"0123456789abcdef\",\n"
      "    \"simulation\": false,\n    \"slot_id\": 2,\n    \"expires_at\": 2000000000,\n"
      "    \"created_at\": 1700000000,\n    \"process_id\": null,\n    \"last_heartbeat\": null\n"
      "  },\n  \"encrypted_payload\": \"";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The last three characters are the payload's closing quote, a newline and the brace, so no
  // newline follows the object.
  EXPECT_EQ(text.substr(text.size() - 3), "\"\n}");
  auto back = read_token_file(*pool, 2);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back.value().metadata.process_id);
  EXPECT_FALSE(back.value().metadata.last_heartbeat);
}

TEST_F(TokenPoolTest, RecordIsWrittenToTheHeldSlotNotToItsOwnSlotId) {
  store();
  // Slot 3's file claims to be slot 5's.
  fs::copy_file(dir() / "token_1.json", dir() / "token_3.json");
  // The copy opens under its new name, so the sealed payload is not tied to the slot number it was
  // written for.
  auto rec = read_token_file(*pool, 3);
  ASSERT_TRUE(rec);
  rec.value().metadata.slot_id = 5;
  auto held = lock_token_slot(*pool, 3);
  ASSERT_TRUE(held);
  ASSERT_TRUE(write_token_file(*pool, held.value(), rec.value()));
  EXPECT_FALSE(fs::exists(dir() / "token_5.json"));
  // The write also corrects the record it was given: 5 in memory becomes 3, the number of the held
  // slot.
  EXPECT_EQ(rec.value().metadata.slot_id, 3u);
  EXPECT_EQ(read_token_file(*pool, 3).value().metadata.slot_id, 3u);
}

// Each bad file has to be told apart by its exact message, including the position where the parser
// stopped.
TEST_F(TokenPoolTest, ReadFailuresNameTheirCause) {
  store();
  const std::string good = slurp(dir() / "token_1.json");
  auto with_meta = [&](const std::function<void(nlohmann::ordered_json &)> &f) {
    auto j = nlohmann::ordered_json::parse(good);
    f(j);
    return j.dump(2);
  };
  auto with_payload = [&](const std::string &b64) {
    return with_meta([&](auto &j) { j["encrypted_payload"] = b64; });
  };
  std::string sealed64 = nlohmann::json::parse(good)["encrypted_payload"];
  std::string flipped = sealed64;
  // Swapping in 'A' or 'B' always gives a different character that is still valid base64, so
  // decoding succeeds and only the integrity check can refuse it. Character 20 opens the sixth
  // group of four and carries bits of byte 15 alone, so a single byte changes.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    const char *name;
    std::string text;
    std::string error;  // exact, or a prefix when it ends in '*'
  };
  // An empty error means the file must be read. The duplicate key is reported even though the
  // first metadata object lacks its fields. Sixteen base64 characters with one '=' decode to 11
  // bytes and 28 to 20, which lands the two short payloads on different errors.
  const Case cases[] = {
      {"version 7 is read and ignored", with_meta([](auto &j) { j["metadata"]["version"] = 7; }), ""},
      {"keys in another order, extra keys",
       R"({"x": [1, {"y": 2}], "encrypted_payload": )" + nlohmann::json(sealed64).dump() +
           R"(, "metadata": {"slot_id": 1, "created_at": 1, "expires_at": 2, "simulation": false,
              "credentials_fingerprint": "f", "version": 1, "extra": null}})",
       ""},
      {"version 300", with_meta([](auto &j) { j["metadata"]["version"] = 300; }),
       "Serialization error: invalid value: integer `300`, expected u8 at line 3 column 18"},
      {"version -1", with_meta([](auto &j) { j["metadata"]["version"] = -1; }),
       "Serialization error: invalid value: integer `-1`, expected u8 at line 3 column 17"},
      {"fractional slot", with_meta([](auto &j) { j["metadata"]["slot_id"] = 1.5; }),
       "Serialization error: invalid type: floating point `1.5`, expected u32 at line 6 column 18"},
      {"no created_at", with_meta([](auto &j) { j["metadata"].erase("created_at"); }),
       "Serialization error: missing field `created_at` at line 10 column 3"},
      {"duplicate key", R"({"metadata": {}, "metadata": {}})",
       "Serialization error: duplicate field `metadata` at line 1 column 27"},
      {"not JSON", "{\"metadata\": ",
       "Serialization error: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 13"},
      {"a text where a number belongs",
       "{\"metadata\": {\"version\": 1, \"credentials_fingerprint\": \"f\", \"simulation\": false,\n"
       " \"slot_id\": \"one\", \"expires_at\": 2, \"created_at\": 1}, \"encrypted_payload\": \"\"}",
       "Serialization error: invalid type: string \"one\", expected u32 at line 2 column 17"},
      {"positional metadata of five", R"({"metadata": [1, "f", false, 1, 2], "encrypted_payload": ""})",
       "Serialization error: invalid length 5, expected struct TokenMetadata at line 1 column 34"},
      {"11 sealed bytes", with_payload("AAAAAAAAAAAAAAA="), "Encryption error: Invalid encrypted data"},
      {"20 sealed bytes", with_payload("AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
       "Encryption error: Decryption failed: aead error"},
      {"one byte changed", with_payload(flipped), "Encryption error: Decryption failed: aead error"},
      {"missing padding", with_payload(sealed64.substr(0, sealed64.size() - 1)),
       "Encryption error: Failed to decode base64: *"},
      {"url alphabet", with_payload("-" + sealed64.substr(1)),
       "Encryption error: Failed to decode base64: *"},
  };
  for (const Case &c : cases) {
    spit(dir() / "token_1.json", c.text);
    auto r = read_token_file(*pool, 1);
    // This case has to leave the loop body before back() below, which is undefined on an empty
    // string.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.error.back() == '*') {
      EXPECT_EQ(r.error().text().substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << c.name << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // Nothing was ever stored in slot 4, and an absent file gets an error of its own rather than a
  // parse error.
  auto missing = read_token_file(*pool, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "IO error: Token file not found for slot 4");
}

// Draws nothing and sets errno, whose system text the write is expected to append to its error.
int failing_entropy(void *, std::size_t) {
  errno = EIO;
  return -1;
}

TEST_F(TokenPoolTest, FailingRandomSourceFailsTheWriteAndKeepsTheOldFile) {
  ClaimedSlot c = store();
  const std::string before = slurp(dir() / "token_1.json");
  // The source is shared by the whole process. It is put back before the first assertion, since a
  // failing ASSERT returns at once and would leave later tests without random bytes.
  EntropySource old = set_entropy_source(&failing_entropy);
  TokenRecord r = c.record;
  auto st = write_token_file(*pool, c.slot, r);
  set_entropy_source(old);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Encryption error: Failed to draw a nonce: Input/output error");
  // The nonce is drawn before the old file is replaced, so the token stored earlier survives the
  // failed write.
  EXPECT_EQ(slurp(dir() / "token_1.json"), before);
}

TEST_F(TokenPoolTest, OtherCredentialsCannotOpenTheFile) {
  store();
  // Opens the same folder with key and secret exchanged. The derived key depends on their order,
  // so the payload doesn't open; the fingerprint likewise changes with the order and with the
  // simulation flag.
  TokenPool swapped(dir(), ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                    payload_key(kSecret, kKey));
  auto r = read_token_file(swapped, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Encryption error: Decryption failed: aead error");
  EXPECT_NE(fingerprint_credentials(kKey, kSecret, false), fingerprint_credentials(kKey, kSecret, true));
  EXPECT_NE(fingerprint_credentials(kKey, kSecret, false), fingerprint_credentials(kSecret, kKey, false));
}

TEST(TokenExpiry, ReadsOnlyAnIntegerExpClaim) {
  struct Case {
    std::string token;
    // None means that the token must be refused.
    std::optional<std::int64_t> exp;
  };
  // The edges are the largest signed 64-bit value, which is read, and one more than it, which is
  // refused. Fractions, strings, text after the object, padding, and any count of parts other than
  // three are refused too, while a negative integer is accepted.
  const Case cases[] = {
      {token_with_claims(R"({"exp": 1700000000, "sub": "x"})"), 1700000000},
      {token_with_claims(R"({"exp": -5})"), -5},
      {token_with_claims(R"({"exp": 9223372036854775807})"), INT64_MAX},
      {token_with_claims(R"({"exp": 9223372036854775808})"), std::nullopt},
      {token_with_claims(R"({"exp": 1.5})"), std::nullopt},
      {token_with_claims(R"({"exp": "1700000000"})"), std::nullopt},
      {token_with_claims(R"({"sub": "x"})"), std::nullopt},
      {token_with_claims(R"([1700000000])"), std::nullopt},
      {token_with_claims(R"({"exp": 1} x)"), std::nullopt},
      {"a." + b64url(R"({"exp": 1})") + "=.c", std::nullopt},  // padded
      {"a.*.c", std::nullopt},
      {"a.b", std::nullopt},
      {"a." + b64url(R"({"exp": 1})") + ".c.d", std::nullopt},
  };
  for (const Case &c : cases) {
    auto r = token_expiry(c.token);
    if (c.exp) {
      ASSERT_TRUE(r) << c.token;
      EXPECT_EQ(r.value(), *c.exp) << c.token;
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().text(), "Invalid token format") << c.token;
    }
  }
}

// Taking a slot creates its lock file, so the absence of .lock_1 shows that the expiry was checked
// first.
TEST_F(TokenPoolTest, StoreRefusesATokenWithoutExpiryBeforeTouchingASlot) {
  auto r = store_token(*pool, kKey, kSecret, false, "not-a-token", "n", {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid token format");
  EXPECT_FALSE(fs::exists(dir() / ".lock_1"));
}

TEST(TokenPoolFailure, BecomesAServerErrorOfTheTokenPool) {
  EXPECT_EQ(token_pool_failure("Failed to store token: ", TokenPoolError::no_available_slot()).display(),
            "Velvona error Request token_pool error code: 500, detail: Failed to store token: No "
            "available token slot");
}

// Searching for a token to reuse and storing a new one are separate steps: the search fails on an
// empty pool and leaves it to the caller to store.
TEST_F(TokenPoolTest, EmptyPoolHasNothingToReuseAndStoreTakesSlotOne) {
  auto none = acquire_token_slot(*pool, kKey, kSecret, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No available token slot");
  ClaimedSlot c = store();
  EXPECT_EQ(c.slot.number(), 1u);
  EXPECT_TRUE(fs::exists(dir() / "token_1.json"));
}

// The lock must exclude a second open of the lock file within one process as well, since two
// clients may live in the same program. The stored token is otherwise fit for use, so the search
// is stopped by the lock or by the live holder.
TEST_F(TokenPoolTest, HeldSlotCannotBeTakenAgainEvenInThisProcess) {
  ClaimedSlot c = store();
  auto again = lock_token_slot(*pool, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Lock error: Cannot lock slot 1");
  EXPECT_FALSE(acquire_token_slot(*pool, kKey, kSecret, false));
  // A second new token goes to the next slot.
  ClaimedSlot d = store();
  EXPECT_EQ(d.slot.number(), 2u);
}

TEST_F(TokenPoolTest, ReusableTokenIsClaimedForThisProcess) {
  { ClaimedSlot c = store(); }  // stored, then its session ended without a release
  // Clears the two holder fields, which is the state a proper release leaves behind.
  edit_slot(1, [](TokenRecord &r) {
    r.metadata.process_id.reset();
    r.metadata.last_heartbeat.reset();
  });
  auto got = acquire_token_slot(*pool, kKey, kSecret, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got.value().slot.number(), 1u);
  auto on_disk = read_token_file(*pool, 1).value();
  // The claim is written to disk as well as returned, so other processes can see who holds the
  // token.
  EXPECT_EQ(on_disk.metadata.process_id, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(on_disk.metadata.last_heartbeat);
  EXPECT_LE(now_s() - *on_disk.metadata.last_heartbeat, 5);
  // Other credentials or the other mode find nothing.
  EXPECT_FALSE(acquire_token_slot(*pool, kKey, kSecret, true));
  EXPECT_FALSE(acquire_token_slot(*pool, "OTHERKEY", kSecret, false));
}

// pid of a process that has just ended.
std::uint32_t gone_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return static_cast<std::uint32_t>(p);
}

TEST_F(TokenPoolTest, SearchSkipsTokensThatAreShortLivedOrInLiveUse) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char *name;
    std::int64_t seconds_left;
    // No pid means that nobody holds the token. A negative beat_age below puts the beat in the
    // future.
    std::optional<std::uint32_t> pid;
    std::optional<std::int64_t> beat_age;
    bool taken;
  };
  // Two limits are probed from both sides. A token needs at least 18000 s left, so 17999 is passed
  // over. A live holder keeps its token while the last beat is under 300 s old, so 299 blocks and
  // 300 doesn't; an age of -60 is below 300 and blocks too. A holder that has ended blocks
  // nothing, however recent its beat.
  const Case cases[] = {
      {"17999 s left", 17999, std::nullopt, std::nullopt, false},
      {"18000 s left", 18000, std::nullopt, std::nullopt, true},
      {"expired", -10, std::nullopt, std::nullopt, false},
      {"live holder, beat 299 s ago", 86400, me, 299, false},
      {"live holder, beat 300 s ago", 86400, me, 300, true},
      {"live holder, beat in the future", 86400, me, -60, false},
      {"live holder, no beat", 86400, me, std::nullopt, true},
      {"gone holder, beat 10 s ago", 86400, gone_pid(), 10, true},
  };
  for (const Case &c : cases) {
    // The boundaries are whole seconds: a run that straddles a second
    // proves nothing and is repeated, each try from the start of a fresh
    // second. A case none of whose tries held still fails.
    bool decided = false;
    for (int tries = 0; tries < 5 && !decided; ++tries) {
      const auto next = std::chrono::system_clock::time_point(std::chrono::seconds(now_s() + 1));
      std::this_thread::sleep_until(next + std::chrono::milliseconds(5));
      // Clears the previous case's token, so that the store below starts from an empty slot 1, the
      // one that edit_slot then changes.
      fs::remove(dir() / "token_1.json");
      { ClaimedSlot s = store(c.seconds_left + 2); }
      const std::int64_t t0 = now_s();
      edit_slot(1, [&](TokenRecord &r) {
        r.metadata.expires_at = t0 + c.seconds_left;
        r.metadata.process_id = c.pid;
        r.metadata.last_heartbeat =
            c.beat_age ? std::optional<std::int64_t>(t0 - *c.beat_age) : std::nullopt;
      });
      const std::string before = slurp(dir() / "token_1.json");
      auto got = acquire_token_slot(*pool, kKey, kSecret, false);
      // If the clock still shows t0, the search also ran within second t0, and the ages it worked
      // out are exactly those in the table.
      if (now_s() != t0) continue;
      decided = true;
      EXPECT_EQ(got.ok(), c.taken) << c.name;
      if (!c.taken) {
        // Any rewrite would draw a new nonce and change the text, so equal bytes prove that a
        // refused token was not written at all.
        EXPECT_EQ(slurp(dir() / "token_1.json"), before) << c.name << ": file touched";
      }
    }
    EXPECT_TRUE(decided) << c.name << ": every try straddled a second; nothing was checked";
  }
}

TEST_F(TokenPoolTest, ForeignTokenIsLeftAloneOnSearchButReplacedOnStore) {
  // Both pools resolve to the same folder through VN_HOME_PATH but have different keys, as two
  // users' logins on one home would.
  auto other = open_token_pool("OTHERKEY", "othersecret");
  ASSERT_TRUE(other);
  {
    // The result stays alive to the end of the block and keeps slot 1 locked, which is what sends
    // the next store to slot 2.
    auto r = store_token(*other.value(), "OTHERKEY", "othersecret", false, token_expiring_in(86400),
                         "o", {}, "");
    ASSERT_TRUE(r);
    auto mine = store();  // slot 2
    EXPECT_EQ(mine.slot.number(), 2u);
  }
  edit_slot(2, [](TokenRecord &r) { r.metadata.process_id.reset(); });
  const std::string foreign = slurp(dir() / "token_1.json");
  {
    auto got = acquire_token_slot(*pool, kKey, kSecret, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value().slot.number(), 2u);
    EXPECT_EQ(slurp(dir() / "token_1.json"), foreign);
  }
  // Storing needs only a free lock: slot 1 is overwritten although the other login's token in it
  // still has about a day left.
  ClaimedSlot fresh = store();
  EXPECT_EQ(fresh.slot.number(), 1u);
  EXPECT_EQ(read_token_file(*pool, 1).value().payload.client_name, "KEY/1");
}

// Children that each hold one slot's lock until the parent lets go.
class SlotHolders {
 public:
  // Both ends of the range are included. Each child reports through a ready pipe of its own, and
  // all of them wait on one shared release pipe. A child must close its copy of the release pipe's
  // write end, or the read it waits on would never see the end of the stream.
  SlotHolders(const fs::path &dir, std::uint32_t from, std::uint32_t to) {
    int release[2];
    if (::pipe(release) != 0) throw std::runtime_error("pipe");
    release_ = release[1];
    for (std::uint32_t n = from; n <= to; ++n) {
      // Everything the child needs is made before fork: after fork a
      // threaded process may only make plain system calls.
      std::string path = lock_file_path(dir, n).string();
      int ready[2];
      if (::pipe(ready) != 0) throw std::runtime_error("pipe");
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(release[1]);
        ::close(ready[0]);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        // Without LOCK_NB a lock held elsewhere would block the child, and with it the parent
        // waiting for its answer.
        char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        (void)::write(ready[1], &ok, 1);
        char c;
        (void)::read(release[0], &c, 1);  // returns when the parent closes its end
        ::_exit(0);
      }
      ::close(ready[1]);
      // Stays '0' if the child ends without answering: the parent has closed its own write end, so
      // the read returns nothing instead of hanging.
      char ok = '0';
      (void)::read(ready[0], &ok, 1);
      ::close(ready[0]);
      pids_.push_back(pid);
      all_locked_ = all_locked_ && ok == '1';
    }
    ::close(release[0]);
  }
  // The close must come before the waits, as it is what lets the children exit. Once the waits
  // return, the children are gone and their locks with them, so the code after the scope can count
  // on free slots.
  ~SlotHolders() {
    ::close(release_);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  // Has to be checked before relying on the holders; the constructor records a failed lock but
  // doesn't throw for it.
  bool all_locked() const { return all_locked_; }

 private:
  int release_ = -1;
  std::vector<pid_t> pids_;
  bool all_locked_ = true;
};

TEST_F(TokenPoolTest, TenSlotsHeldByOtherProcessesLeaveNoSlot) {
  { ClaimedSlot c = store(); }  // a reusable token in slot 1, but its lock will be taken
  // With no holder recorded, only the lock keeps this token from being reused, as the last check
  // confirms once the children have ended.
  edit_slot(1, [](TokenRecord &r) { r.metadata.process_id.reset(); });
  {
    SlotHolders holders(dir(), 1, kTokenSlots);
    ASSERT_TRUE(holders.all_locked());
    auto got = acquire_token_slot(*pool, kKey, kSecret, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "No available token slot");
    auto put = store_token(*pool, kKey, kSecret, false, token_expiring_in(86400), "n", {}, "");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text(), "No available token slot");
  }
  // The holders are gone, and with them their locks.
  EXPECT_TRUE(acquire_token_slot(*pool, kKey, kSecret, false));
}

TEST_F(TokenPoolTest, RemoveDeletesTheFileAndToleratesAMissingOne) {
  store();
  log::Capture cap;
  ASSERT_TRUE(remove_slot_token(*pool, 1));
  EXPECT_FALSE(fs::exists(dir() / "token_1.json"));
  ASSERT_TRUE(remove_slot_token(*pool, 1));
  // Two removals succeed but only one line is logged, so removing an absent file is a silent
  // success.
  EXPECT_EQ(testing::events(cap),
            std::vector<std::string>{"INFO velvona::api::token_pool: Removed invalid token from slot 1"});
}

// VN_HOME_PATH wins and is used directly, while HOME and then USERPROFILE get a .velvona folder in
// between. A variable set to nothing still counts as set, so an empty VN_HOME_PATH gives a
// relative path.
TEST(TokenPoolDir, FollowsTheHomeVariables) {
  {
    ScopedEnv a("VN_HOME_PATH", "/x/home");
    EXPECT_EQ(token_pool_dir().value(), fs::path("/x/home/token_pool"));
  }
  {
    ScopedEnv a("VN_HOME_PATH", "");
    EXPECT_EQ(token_pool_dir().value(), fs::path("token_pool"));
  }
  // Stays unset to the end of the test, as HOME and USERPROFILE do further down, so each block
  // sees only the variables not yet ruled out.
  ScopedEnv a("VN_HOME_PATH", std::nullopt);
  {
    ScopedEnv b("HOME", "/h");
    EXPECT_EQ(token_pool_dir().value(), fs::path("/h/.velvona/token_pool"));
  }
  ScopedEnv b("HOME", std::nullopt);
  {
    ScopedEnv c("USERPROFILE", "/u");
    EXPECT_EQ(token_pool_dir().value(), fs::path("/u/.velvona/token_pool"));
  }
  ScopedEnv c("USERPROFILE", std::nullopt);
  {
    // The byte 0xff can't occur in UTF-8. Such a HOME ends in the same error as having no home
    // variable at all.
    ScopedEnv d("HOME", "/bad\xff");
    auto r = token_pool_dir();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "IO error: Cannot find home directory");
  }
  auto r = open_token_pool(kKey, kSecret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "IO error: Cannot find home directory");
}

// ---- heartbeat and release ----

template <class Pred>
bool eventually(Pred &&p, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more try after the limit, since the condition may have come true during the last sleep.
  return p();
}

class HeartbeatTest : public TokenPoolTest {
 protected:
  // A guard started on a worker, as the login does.
  std::optional<TokenSlotGuard> start_guard(std::chrono::milliseconds period) {
    ClaimedSlot c = store();
    // The coroutine refers to the lambda and to c. Both outlive it, because block_on returns only
    // when it has finished and the temporary lambda lasts to the end of the statement.
    return rt.block_on([&]() -> asio::awaitable<std::optional<TokenSlotGuard>> {
      co_return start_slot_heartbeat(pool, std::move(c.record), std::move(c.slot), period);
    }());
  }
  void age_heartbeat() {
    // One second after the epoch is far older than any real beat, so a recent value seen later
    // must have been written by the heartbeat.
    edit_slot(1, [](TokenRecord &r) { r.metadata.last_heartbeat = 1; });
  }
  // Reads the file afresh each time and gives 0 when no beat is recorded.
  std::int64_t beat() { return read_token_file(*pool, 1).value().metadata.last_heartbeat.value_or(0); }

  // Belongs to the derived class, so it is destroyed before the pool, the variable and the home
  // folder of the base.
  Runtime rt{2, 1};
};

TEST_F(HeartbeatTest, BeatsKeepTheSlotFreshAndLocked) {
  auto guard = start_guard(std::chrono::milliseconds(50));
  age_heartbeat();
  EXPECT_TRUE(eventually([&] { return now_s() - beat() <= 5; }));
  EXPECT_EQ(lock_token_slot(*pool, 1).error().text(), "Lock error: Cannot lock slot 1");
  EXPECT_EQ(guard->slot_number(), 1u);
  // The slot stays out of reach of another login of the same credentials.
  EXPECT_FALSE(acquire_token_slot(*pool, kKey, kSecret, false));
}

// The test's own thread is not a runtime worker, so the guard has no runtime at hand when it is
// dropped, and the log line has to name the temporary one.
TEST_F(HeartbeatTest, DropOutsideARuntimeReleasesOnATemporaryOne) {
  auto guard = start_guard(std::chrono::milliseconds(50));
  log::Capture cap;
  guard.reset();
  // The lock becoming free is the sign that the release is done; only then is the file expected to
  // show no holder.
  ASSERT_TRUE(eventually([&] { return lock_token_slot(*pool, 1).ok(); }));
  auto r = read_token_file(*pool, 1).value();
  EXPECT_FALSE(r.metadata.process_id);
  EXPECT_FALSE(r.metadata.last_heartbeat);
  EXPECT_FALSE(r.payload.token.empty());  // kept for the next login
  // Released slots stop beating.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(read_token_file(*pool, 1).value().metadata.last_heartbeat);
  // The message may arrive after the lock is already free, so it is waited for and not checked
  // once.
  EXPECT_TRUE(eventually([&] {
    for (auto &e : testing::events(cap)) {
      if (e == "INFO velvona::api::token_pool: Successfully released token slot 1 via temporary runtime")
        return true;
    }
    return false;
  }));
}

TEST_F(HeartbeatTest, DropOnAWorkerReleasesOnTheSameRuntime) {
  auto guard = start_guard(std::chrono::milliseconds(50));
  rt.block_on([&]() -> asio::awaitable<void> {
    // Runs inside a coroutine on a worker, where the guard can use the running runtime for its
    // release.
    guard.reset();
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return lock_token_slot(*pool, 1).ok(); }));
  EXPECT_FALSE(read_token_file(*pool, 1).value().metadata.process_id);
  // The released token is there for the next login at once.
  EXPECT_TRUE(acquire_token_slot(*pool, kKey, kSecret, false));
}

TEST_F(HeartbeatTest, AfterLogoutRemovedTheFileNothingIsRewrittenOrLogged) {
  auto guard = start_guard(std::chrono::milliseconds(20));
  // Captures from Debug up, and before the removal, so warnings from the beats and from the final
  // release would both be seen.
  log::Capture cap({log::Level::Debug});
  ASSERT_TRUE(guard->remove_token());
  // Long enough for about five beats of 20 ms, each of which has to find the file gone and leave
  // it so.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(dir() / "token_1.json"));
  guard.reset();
  ASSERT_TRUE(eventually([&] { return lock_token_slot(*pool, 1).ok(); }));
  EXPECT_FALSE(fs::exists(dir() / "token_1.json"));
  for (auto &e : testing::events(cap)) {
    EXPECT_EQ(e.find("WARN"), std::string::npos) << e;
    EXPECT_EQ(e.find("ERROR"), std::string::npos) << e;
  }
}

// The logout's removal meets beats that come every millisecond: a beat
// that had read the file before the removal and wrote it back after it
// left the logged-out token in the pool for the next login to try.
TEST_F(HeartbeatTest, ARemovalBetweenABeatsReadAndWriteStaysRemoved) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto guard = start_guard(std::chrono::milliseconds(1));
    // Waits until the file shows a recent beat, so that the removal meets a heartbeat already
    // under way.
    ASSERT_TRUE(eventually([&] { return beat() != 0 && now_s() - beat() <= 5; }));
    // The remainder applies to 97 * round before 300 is added: round 0 waits 300 microseconds,
    // round 10 waits 1270 and round 11 waits 367. The waits thus spread over about one beat
    // period, and the removal falls at different points of a beat.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * round % 1000));
    ASSERT_TRUE(guard->remove_token());
    // Leaves time for some twenty more beats, any of which could bring the file back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(fs::exists(dir() / "token_1.json"));
    guard.reset();
    // The release runs in the background. The next round needs slot 1 unlocked, since its store
    // would otherwise go to slot 2 while the checks look at slot 1.
    ASSERT_TRUE(eventually([&] { return lock_token_slot(*pool, 1).ok(); }));
  }
}

}  // namespace
}  // namespace velvona
