// Reservations and earmarking in the core library: the texts the orders
// sign, the reply records' reading, and a signed order against the local
// router, whose broker checks the signature, with the request's log line
// read at DEBUG.

#include "velvona/core/reserve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "coreTestUtil.h"
#include "routerFixture.h"
#include "velvona/codec/record.h"
#include "velvona/codec/writer.h"
#include "velvona/core/runtime.h"
#include "velvona/log.h"

namespace velvona {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The apostrophe in the username is deliberate input for the plain text: the expected strings
// carry it through as 'U'q', with no escaping.
const Account kStock{codec::AccountType::Stock, "A1", "9A95", "0001234", true, "U'q"};
const BaseContract kTsmc{SecurityType::STK, Exchange::TSE, "2330", std::nullopt};
// The text for kStock together with kTsmc, so the three constants must change together. The type
// and the exchange appear as both name and value, the name being `Stock` where the value is `STK`.
constexpr char kStockText[] =
    "StockAccount(person_id='A1', broker_id='9A95', account_id='0001234', signed=True, "
    "username='U'q') | BaseContract(security_type=<SecurityType.Stock: 'STK'>, "
    "exchange=<Exchange.TSE: 'TSE'>, code='2330')";

TEST(ReservePlainText, AccountContractShareAndPriceJoinedByBars) {
  struct Case {
    std::int32_t share;
    double price;
    const char *tail;
  };
  // The prices pin the number format: no trailing ".0" (100.0 gives 100), no exponent even for
  // 1e-7 or 1e16, and as many digits as the double needs, so 0.1 + 0.2 shows all seventeen. Shares
  // may be negative, down to the smallest 32-bit value.
  const Case cases[] = {
      {1000, 100.0, " | 1000 | 100"},
      {1000, 12.5, " | 1000 | 12.5"},
      {-5, 0.1, " | -5 | 0.1"},
      {3, 1e-7, " | 3 | 0.0000001"},
      {3, 1e16, " | 3 | 10000000000000000"},
      {3, 0.1 + 0.2, " | 3 | 0.30000000000000004"},
      {std::numeric_limits<std::int32_t>::min(), 2.5, " | -2147483648 | 2.5"},
  };
  for (const Case &c : cases) {
    // Despite its name, `head` is the complete expected text, tail included.
    const std::string head = std::string(kStockText) + c.tail;
    EXPECT_EQ(reserve_earmarking_plain_text(kStock, kTsmc, c.share, c.price), head);
    // The stock form stops after the share.
    EXPECT_EQ(reserve_stock_plain_text(kStock, kTsmc, c.share) + head.substr(head.rfind(" | ")),
              head);
  }
  // The target code never shows; the account kind follows its type.
  Account futures = kStock;
  futures.account_type = codec::AccountType::Future;
  const BaseContract txf{SecurityType::FUT, Exchange::TAIFEX, "TXFA4", "TXFR1"};
  EXPECT_EQ(reserve_stock_plain_text(futures, txf, 1),
            "FutureAccount(person_id='A1', broker_id='9A95', account_id='0001234', signed=True, "
            "username='U'q') | BaseContract(security_type=<SecurityType.Futures: 'FUT'>, "
            "exchange=<Exchange.TAIFEX: 'TAIFEX'>, code='TXFA4') | 1");
}

TEST(ReserveAccountCheck, OnlyASignedAccountPasses) {
  // An empty result means the account may be used; a refusal comes back as an error value.
  EXPECT_FALSE(require_signed_account(kStock));
  Account intl = kStock;
  // This type has no prefix of its own in the text: the message shows plain `Account(`, where the
  // other types give `StockAccount(` or `FutureAccount(`.
  intl.account_type = codec::AccountType::Intl;
  intl.signed_ = false;
  auto refused = require_signed_account(intl);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->display(),
            "AccountNotSignError Account(Account(person_id='A1', broker_id='9A95', "
            "account_id='0001234', signed=False, username='U'q'))");
}

// A ReserveOrderResp as a map of the given entries (contract and account
// fixed), or an array of the first `n` fields.
std::string order_map(bool with_info, bool status_as_int) {
  codec::Writer w;
  // The count must agree with the entries written below: contract, account, share and status make
  // four, and info is the fifth.
  w.map_header(with_info ? 5 : 4);
  w.str("contract");
  // Encodes the nested record straight into the same writer, so it becomes the value of the key
  // just written.
  codec::encode(w, kTsmc);
  w.str("account");
  codec::encode(w, kStock);
  w.str("share");
  w.sinteger(10);
  w.str("status");
  if (status_as_int) {
    w.sinteger(1);
  } else {
    w.boolean(true);
  }
  if (with_info) {
    w.str("info");
    w.str("");
  }
  return w.take();
}

// One valid reply is read first, then three that each break a single rule: a map without info, a
// status sent as the integer 1, and an array one element short.
TEST(ReserveReplies, EveryFieldIsRequiredAndStatusIsABoolean) {
  // Both objects are reused by the later decodes, so the fields are checked right after the
  // successful read, before a failing one runs.
  ReserveOrderResp out;
  codec::DecodeError err;
  ASSERT_TRUE(codec::decode(codec::as_bytes(order_map(true, false)), out, err)) << err.text;
  EXPECT_EQ(out.share, 10);
  EXPECT_TRUE(out.status);
  EXPECT_EQ(out.account.account_id, "0001234");

  // The valid reply carried an empty info, which is accepted; leaving the key out is not.
  EXPECT_FALSE(codec::decode(codec::as_bytes(order_map(false, false)), out, err));
  EXPECT_EQ(err.text, "missing field `info`");
  EXPECT_FALSE(codec::decode(codec::as_bytes(order_map(true, true)), out, err));
  EXPECT_NE(err.text.find("expected a boolean"), std::string::npos) << err.text;

  codec::Writer w;
  // Unlike the order result, whose array may stop early, this record refuses a short array, and
  // the error names the length it found and the one it needs.
  w.array_header(4);
  codec::encode(w, kTsmc);
  codec::encode(w, kStock);
  w.sinteger(10);
  w.boolean(true);
  EXPECT_FALSE(codec::decode(codec::as_bytes(w.take()), out, err));
  EXPECT_EQ(err.text, "invalid length 4, expected struct ReserveOrderResp with 5 elements");
}

class ReserveRouterTest : public vntest::RouterSuite<> {
 protected:
  void SetUp() override {
    RouterSuite::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // next line would use a router that may not have started.
    if (HasFatalFailure()) return;
    env_ = testing::router_client_env(router_->info(), home_.path());
  }

  // Members are destroyed in reverse order: the runtime first, then the environment settings, then
  // the directory they were built from. Keep the runtime last so that its tasks end while the
  // other two still exist.
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  Runtime rt_{2};
};

// The steps depend on their order: log in, try to order without a certificate, activate one, then
// order again with the log captured.
TEST_F(ReserveRouterTest, SignedOrderIsAcceptedAndItsLogLinesHideTheSignatureAndThePerson) {
  auto made = rt_.block_on(ApiClient::create(std::nullopt, std::nullopt));
  ASSERT_TRUE(made) << made.error().display();
  std::shared_ptr<ApiClient> client = made.value();
  auto login = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
  ASSERT_TRUE(login) << login.error().display();
  Account account = *client->stock_account();

  // Without a certificate nothing is signed or sent.
  auto unsigned_order = rt_.block_on(reserve_stock_request(*client, account, kTsmc, 10, 5000));
  // This has to come before activate_ca below, as the refusal is only seen while no certificate is
  // active for the person.
  ASSERT_FALSE(unsigned_order);
  EXPECT_EQ(unsigned_order.error().display(), "CA not activated for person_id: " + account.person_id);

  const std::string path = (home_.path() / "user.p12").string();
  // The router issues the certificate file at `path` and replies with its password; activate_ca
  // then opens the same path with that password.
  auto issued = router_->call("issue_pfx", nlohmann::json::array({path, account.person_id + "-T"}));
  auto activated = client->ca_store()->activate_ca(
      path, issued["password"].get<std::string>(), client->ip_address());
  ASSERT_TRUE(activated) << activated.error().text();

  // Capturing starts only now, so the text searched below holds the reserve requests and nothing
  // from the login or the activation.
  log::Capture cap(log::Capture::Options{.max_level = log::Level::Debug});
  auto r = rt_.block_on(reserve_earmarking_request(*client, account, kTsmc, 1000, 12.5, 5000));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r.value().status);
  EXPECT_EQ(r.value().price, 12.5);

  // Asks the router what it received on this topic, which gives the signature actually sent, to be
  // searched for in the log.
  auto sent = router_->call("requests", {{"topic", std::string(kReserveEarmarkingTopic)}});
  ASSERT_EQ(sent.size(), 1u);
  const auto &ca = sent[0]["payload"]["order"]["ca"];
  const std::string plain = ca["plain_text"], signature = ca["signature"];
  // The signed text must equal the one rebuilt from the same account, contract, share and price.
  EXPECT_EQ(plain, reserve_earmarking_plain_text(account, kTsmc, 1000, 12.5));
  const std::string text = cap.text();
  EXPECT_NE(text.find("ReserveEarmarkingIn {"), std::string::npos) << text;
  EXPECT_NE(text.find("order: EarmarkingOrder { share: 1000, price: 12.5, ca: CASign { .. } }"),
            std::string::npos)
      << text;
  // The first 24 characters are enough to recognise the signature, and they would also expose one
  // that was logged cut short.
  EXPECT_EQ(text.find(signature.substr(0, 24)), std::string::npos) << text;
  // This is the end of the signed plain text, which must stay out of the log although share and
  // price are shown as fields.
  EXPECT_EQ(text.find("| 1000 | 12.5"), std::string::npos) << text;
  // Nor whose account it is, here or in the listing's line.
  auto detail = rt_.block_on(stock_reserve_detail_request(*client, account, 5000));
  ASSERT_TRUE(detail) << detail.error().display();
  // Read again, because `text` was taken before the detail request was made.
  const std::string lines = cap.text();
  EXPECT_NE(lines.find("AccountIn { account: Account {"), std::string::npos) << lines;
  EXPECT_NE(lines.find("person_id: <hidden>"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(account.person_id), std::string::npos) << lines;
  rt_.block_on(client->logout());
}

}  // namespace
}  // namespace velvona
