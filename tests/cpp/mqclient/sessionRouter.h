// Kept so that tests written against the old name still build: the local
// router is vntest::LocalRouter (routerFixture.h) and the session tests'
// base is SessionTest (sessionTest.h). New tests use those directly.
#pragma once

#include "sessionTest.h"

// The local router without its site server, started at construction.
class RouterControl : public vntest::LocalRouter {
 public:
  RouterControl() { start({false}); }
};
