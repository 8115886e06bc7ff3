#include "velvona/core/loginRecords.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include "coreTestUtil.h"
#include "velvona/base58.h"

namespace velvona {
namespace {

std::string hex(std::string_view b) {
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}
std::string unhex(std::string_view h) {
  std::string s;
  for (std::size_t k = 0; k + 1 < h.size(); k += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(k, 2)), nullptr, 16)));
  }
  return s;
}

TokenLoginInPack sample_pack() {
  TokenLoginInPack p;
  p.key = "APIKEY";
  p.simulation = true;
  p.subscribe_trade = true;
  p.receive_window = 30000;
  p.ts = 1700000000;
  return p;
}

TEST(TokenLoginInPack, EncodesSevenNamedFieldsInOrder) {
  const std::string bytes = encode_login_request(sample_pack());
  EXPECT_EQ(hex(bytes),
            "87"
            "a36b6579" "a6415049" "4b4559"                         // key: "APIKEY"
            "aa73696d756c6174696f6e" "c3"                          // simulation: true
            "a776657273696f6e" "a5312e302e30"                      // version: "1.0.0"
            "a6736f75726365" "aa72732d76656c766f6e61"              // source: "rs-velvona"
            "af7375627363726962655f7472616465" "c3"                // subscribe_trade: true
            "ae726563656976655f77696e646f77" "cd7530"              // receive_window: 30000
            "a27473" "ce6553f100");                                // ts: 1700000000
}

TEST(TokenLoginInPack, SmallestIntegerForms) {
  struct Case {
    std::uint32_t window;
    std::int64_t ts;
    std::string tail;  // the encoding from the receive_window value on
  };
  const Case cases[] = {
      {127, 0, "7f" "a27473" "00"},
      {255, -32, "ccff" "a27473" "e0"},
      {65536, -33, "ce00010000" "a27473" "d0df"},
      {0, 4294967296, "00" "a27473" "cf0000000100000000"},
  };
  for (const Case &c : cases) {
    auto p = sample_pack();
    p.receive_window = c.window;
    p.ts = c.ts;
    const std::string h = hex(encode_login_request(p));
    EXPECT_EQ(h.substr(h.find("77696e646f77") + 12), c.tail) << c.window << " " << c.ts;
  }
}

TEST(TokenLoginInPack, DebugTextQuotesAndEscapesTexts) {
  auto p = sample_pack();
  p.key = "a\"b\\c\n";
  EXPECT_EQ(debug_text(p),
            "TokenLoginInPack { key: \"a\\\"b\\\\c\\n\", simulation: true, version: \"1.0.0\", "
            "source: \"rs-velvona\", subscribe_trade: true, receive_window: 30000, ts: 1700000000 }");
}

TEST(TokenLoginInPack, MadeWithTheClockInSeconds) {
  auto p = make_login_pack("K", false, true, 30000);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(std::abs(p.ts - now), 5);
  EXPECT_EQ(std::to_string(p.ts).size(), 10u);
  EXPECT_EQ(p.version, "1.0.0");
  EXPECT_EQ(p.source, "rs-velvona");
}

struct Seed {
  std::array<std::uint8_t, 32> bytes{};
  std::array<std::uint8_t, 32> pk{};
  Seed() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 11 + 3);
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), bytes.data());
  }
  std::string text() const { return base58_encode(bytes); }
};

TEST(SignTokenLogin, SignatureVerifiesOverExactlyTheMsgBytes) {
  Seed seed;
  auto r = sign_token_login(sample_pack(), seed.text());
  ASSERT_TRUE(std::holds_alternative<TokenLoginIn>(r)) << std::get<ClientError>(r).display();
  const auto &in = std::get<TokenLoginIn>(r);
  auto msg = base58_decode(in.msg);
  auto sig = base58_decode(in.sign);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(std::string(msg.begin(), msg.end()), encode_login_request(sample_pack()));
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), seed.pk.data()), 0);
  for (std::size_t k : {std::size_t{0}, msg.size() / 2, msg.size() - 1}) {
    auto changed = msg;
    changed[k] ^= 0x01;
    EXPECT_NE(crypto_sign_verify_detached(sig.data(), changed.data(), changed.size(), seed.pk.data()), 0)
        << "byte " << k;
  }
}

TEST(SignTokenLogin, LogsPayloadAndSignatureButNoSecret) {
  Seed seed;
  log::Capture cap({log::Level::Debug});
  auto r = sign_token_login(sample_pack(), seed.text());
  ASSERT_TRUE(std::holds_alternative<TokenLoginIn>(r));
  auto sig = base58_decode(std::get<TokenLoginIn>(r).sign);
  auto ev = testing::events(cap);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "DEBUG velvona::api::api_v1::auth::token_login: payload: " + debug_text(sample_pack()));
  EXPECT_EQ(ev[1], fmt::format("DEBUG velvona::api::api_v1::auth::token_login: sign: [{}]",
                               fmt::join(sig, ", ")));
  const std::string text = cap.text();
  EXPECT_EQ(text.find(seed.text()), std::string::npos);
  EXPECT_EQ(text.find(fmt::format("{}", fmt::join(seed.bytes, ", "))), std::string::npos);
}

TEST(SignTokenLogin, RefusesASecretThatIsNotA32ByteSeed) {
  Seed seed;
  std::vector<std::uint8_t> longer(33, 0xee);
  const std::string bad[] = {"", "0OIl", base58_encode(std::span(seed.bytes).first(31)),
                             base58_encode(longer)};
  for (const auto &s : bad) {
    log::Capture cap({log::Level::Debug});
    auto r = sign_token_login(sample_pack(), s);
    ASSERT_TRUE(std::holds_alternative<ClientError>(r)) << s;
    EXPECT_EQ(std::get<ClientError>(r).kind(), ClientError::Kind::MalformedSecretKey) << s;
    EXPECT_EQ(std::get<ClientError>(r).display(),
              "token_login error secret key is not the base58 text of a 32-byte seed");
    EXPECT_TRUE(cap.lines().empty()) << "nothing is logged before the key is known good";
    auto checked = check_secret_key(s);
    ASSERT_TRUE(checked) << s;
    EXPECT_EQ(checked->kind(), ClientError::Kind::MalformedSecretKey) << s;
  }
  EXPECT_FALSE(check_secret_key(seed.text()));
}

TEST(AccountCodec, WritesByPositionAndByName) {
  Account a;
  EXPECT_EQ(hex(codec::encode_positional(a)), "96a153a0a0a0c2a0");
  const std::string named = codec::encode(a);
  EXPECT_EQ(named.size(), 68u);
  EXPECT_EQ(hex(named.substr(0, 14)), "86ac" + hex("account_type"));
}

TEST(AccountCodec, ReadsLeniently) {
  struct Case {
    const char *name;
    std::string bytes;
    std::string error;  // empty: decodes
    codec::AccountType type = codec::AccountType::Stock;
    bool signed_ = false;
  };
  const Case cases[] = {
      {"empty map", unhex("80"), ""},
      {"empty array", unhex("90"), ""},
      {"Intl and an unknown key with an array",
       unhex("82ac") + "account_type" + unhex("a148") + unhex("a3") + "xyz" + unhex("920102"), "",
       codec::AccountType::Intl},
      {"index key 4", unhex("8104c3"), "", codec::AccountType::Stock, true},
      {"index key 6 is skipped", unhex("8106a178"), ""},
      {"type by index", unhex("8100") + unhex("01"), "", codec::AccountType::Future},
      {"type Stock spelled out", unhex("8100a5") + "Stock", "*"},
      {"type index 3", unhex("810003"), "*"},
      {"signed as 1", unhex("810401"), "*"},
      {"nil text", unhex("8101c0"), "*"},
      {"duplicate", unhex("820401" "0401"), "*"},
      {"seven elements", unhex("97a153a0a0a0c2a0a0"), "*"},
  };
  for (const Case &c : cases) {
    auto r = codec::decode<Account>(codec::as_bytes(c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r.value().account_type, c.type) << c.name;
      EXPECT_EQ(r.value().signed_, c.signed_) << c.name;
      EXPECT_TRUE(r.value().person_id.empty() && r.value().username.empty()) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
  auto dup = codec::decode<Account>(codec::as_bytes(unhex("8204c304c3")));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "duplicate field `signed`");
}

// A key in a signed integer form is refused as a key, whatever its value
// and whether it is a fixint or not: the account follows the one rule of
// every record rather than a marker error of its own.
TEST(AccountCodec, SignedIntegerKeysAreNotFieldIdentifiers) {
  const struct {
    const char *name;
    std::string bytes;
    const char *error;
  } rows[] = {
      {"negative fixint -1", unhex("81ffc3"), "invalid type: integer `-1`, expected field identifier"},
      {"negative fixint -32", unhex("81e0c3"), "invalid type: integer `-32`, expected field identifier"},
      {"int 8 holding 4", unhex("81d004c3"), "invalid type: integer `4`, expected field identifier"},
  };
  for (const auto &row : rows) {
    auto r = codec::decode<Account>(codec::as_bytes(row.bytes));
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().text, row.error) << row.name;
  }
}

TEST(AccountCodec, RoundTripsInBothForms) {
  Account a;
  a.account_type = codec::AccountType::Future;
  a.person_id = "A123456789";
  a.broker_id = "F002000";
  a.account_id = std::string(40, '9');  // beyond any inline text size
  a.signed_ = true;
  a.username = "名字";
  for (const std::string &bytes : {codec::encode(a), codec::encode_positional(a)}) {
    auto r = codec::decode<Account>(codec::as_bytes(bytes));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r.value().account_type, a.account_type);
    EXPECT_EQ(r.value().person_id, a.person_id);
    EXPECT_EQ(r.value().broker_id, a.broker_id);
    EXPECT_EQ(r.value().account_id, a.account_id);
    EXPECT_EQ(r.value().signed_, a.signed_);
    EXPECT_EQ(r.value().username, a.username);
  }
}

TEST(LoginResp, AllSevenFieldsAreRequired) {
  codec::Writer six;
  six.array_header(6);
  six.str("t");
  six.array_header(0);
  for (int k = 0; k < 3; ++k) six.str("x");
  six.boolean(false);
  auto r = codec::decode<LoginResp>(codec::as_bytes(six.out()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid length 6, expected struct LoginResp with 7 elements");

  LoginResp full;
  full.token = "tok";
  full.accounts.resize(2);
  full.accounts[1].account_type = codec::AccountType::Future;
  full.client_name = "KEY/1";
  std::string bytes = codec::encode(full);
  auto ok = codec::decode<LoginResp>(codec::as_bytes(bytes));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok.value().accounts.size(), 2u);
  EXPECT_EQ(ok.value().client_name, "KEY/1");

  codec::Writer no_web;
  no_web.map_header(6);
  for (auto *f : {"token", "detail", "ip_address", "client_name"}) {
    no_web.str(f);
    no_web.str("x");
  }
  no_web.str("accounts");
  no_web.array_header(0);
  no_web.str("contract_download");
  no_web.boolean(true);
  auto miss = codec::decode<LoginResp>(codec::as_bytes(no_web.out()));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().text, "missing field `web_token`");
}

TEST(DefaultClientName, KeyPrefixAndUtcTimeToTheNanosecond) {
  using namespace std::chrono;
  // 2024-03-05T07:08:09.000123Z
  const system_clock::time_point t =
      sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} + microseconds{123};
  EXPECT_EQ(default_client_name("ABCDEFGHIJKLMN", t), "PYAPI/ABCDEFGHIJ/0305/070809/000123000/LOGINING");
  EXPECT_EQ(default_client_name("SHORT", t), "PYAPI/SHORT/0305/070809/000123000/LOGINING");
  EXPECT_EQ(default_client_name("ééééééééééé", t).substr(0, 27), "PYAPI/éééééééééé/");
}

TEST(DefaultAccounts, FirstStockAndFirstFutureInListOrder) {
  auto acct = [](codec::AccountType t, std::string id, bool s) {
    Account a;
    a.account_type = t;
    a.account_id = std::move(id);
    a.signed_ = s;
    return a;
  };
  using T = codec::AccountType;
  std::vector<Account> list = {acct(T::Intl, "i", true), acct(T::Future, "f1", false),
                               acct(T::Stock, "s1", false), acct(T::Stock, "s2", true),
                               acct(T::Future, "f2", true)};
  auto d = choose_default_accounts(list);
  ASSERT_TRUE(d.stock && d.futures);
  EXPECT_EQ(d.stock->account_id, "s1");
  EXPECT_EQ(d.futures->account_id, "f1");
  auto only_intl = choose_default_accounts({acct(T::Intl, "i", true)});
  EXPECT_FALSE(only_intl.stock);
  EXPECT_FALSE(only_intl.futures);
}

}  // namespace
}  // namespace velvona
