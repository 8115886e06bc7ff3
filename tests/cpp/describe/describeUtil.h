#pragma once
// Walking the endpoint registry in the tests.

#include <string>
#include <vector>

#include "velvona/describe/registry.h"

namespace velvona::describe::test {

struct Registered {
  const EndpointRegistryNode *node;
  EndpointDescription description;
};

// Every registered description, from the list head on.
inline std::vector<Registered> registered() {
  std::vector<Registered> out;
  for (const EndpointRegistryNode *n = endpoint_registry_head(); n; n = n->next)
    out.push_back({n, n->entry->create()});
  return out;
}

}  // namespace velvona::describe::test
