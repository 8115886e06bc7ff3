#pragma once
// Kept so that tests written against the old name still build: the local
// router is vntest::LocalRouter in routerFixture.h, and a suite against it
// derives from vntest::RouterSuite. New tests use those directly.

#include <stdexcept>
#include <string>

#include "routerFixture.h"

namespace velvona::testing {

class RouterDriver {
 public:
  // Empty on success, else why the router did not start.
  std::string start() { return router_.start(); }
  void stop() { router_.stop(); }

  // Calls a control method of the router; throws on its failure.
  nlohmann::json call(const std::string &method, nlohmann::json kwargs = nlohmann::json::object(),
                      nlohmann::json args = nlohmann::json::array()) {
    std::string error;
    auto result = router_.tryCall(method, std::move(args), std::move(kwargs), &error);
    if (!error.empty()) throw std::runtime_error(method + ": " + error);
    return result;
  }

  const nlohmann::json &info() const { return router_.info(); }
  std::string api_key() const { return router_.apiKey(); }
  std::string secret_key() const { return router_.secretKey(); }

 private:
  vntest::LocalRouter router_;
};

}  // namespace velvona::testing
