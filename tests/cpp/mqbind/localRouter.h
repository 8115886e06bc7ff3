#pragma once
// Kept so that tests written against the old name still build: the local
// router is vntest::LocalRouter in routerFixture.h, and a suite against it
// derives from vntest::RouterSuite. New tests use those directly.

#include <string>

#include "routerFixture.h"

namespace mqbind_test {

class LocalRouterProcess : public vntest::LocalRouter {
 public:
  // Empty on success. The router lives until stop() or the end of the
  // program (it ends when its input closes), whatever `seconds` says.
  std::string start(int seconds = 300) {
    (void)seconds;
    return LocalRouter::start();
  }
};

}  // namespace mqbind_test
