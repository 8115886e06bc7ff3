#pragma once
// The library client against the local router: the router's site settings,
// CA and a private token pool in the environment, clients made and logged
// in on a runtime of the suite's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "coreTestUtil.h"
#include "routerFixture.h"
#include "velvona/core/apiClient.h"
#include "velvona/core/runtime.h"

namespace velvona {

using testing::ScopedEnv;
using testing::TempDir;

class ApiClientSuite : public vntest::RouterSuite<> {
 protected:
  void SetUp() override {
    RouterSuite::SetUp();
    if (HasFatalFailure()) return;
    env_ = testing::router_client_env(router_->info(), home_.path());
  }

  std::shared_ptr<ApiClient> make_client(std::optional<bool> simulation = std::nullopt) {
    auto made = rt_.block_on(ApiClient::create(simulation, std::nullopt));
    if (!made) ADD_FAILURE() << "create: " << made.error().display();
    return made ? made.value() : nullptr;
  }
  // A logged-in client; fails the test otherwise.
  std::shared_ptr<ApiClient> logged_in_client() {
    auto client = make_client();
    if (!client) return nullptr;
    auto r = rt_.block_on(client->login(router_->apiKey(), router_->secretKey()));
    if (!r) ADD_FAILURE() << "login: " << r.error().display();
    return r ? client : nullptr;
  }
  // Drops the client on this thread (its slot guard then releases off the
  // runtime, as a blocking client's drop does) and waits until slot 1's
  // token is marked free, so that the next login may claim it.
  void drop(std::shared_ptr<ApiClient> &client) {
    client.reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(token_file(1));
      if (!in) return;
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded() && j["metadata"]["process_id"].is_null()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "slot 1 was not released";
  }

  std::filesystem::path token_file(int n) const {
    return home_.path() / "token_pool" / ("token_" + std::to_string(n) + ".json");
  }
  nlohmann::json requests(const std::string &topic) {
    return router_->call("requests", {{"topic", topic}});
  }

  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  Runtime rt_{2};
};

}  // namespace velvona
