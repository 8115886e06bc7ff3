#pragma once
// The OpenAPI 3.0 JSON form of the description model.

#include <nlohmann/json.hpp>

#include "velvona/describe/model.h"

namespace velvona::describe {

nlohmann::ordered_json to_json(const Schema &s);
nlohmann::ordered_json to_json(const Operation &op);
nlohmann::ordered_json to_json(const Components &c);

}  // namespace velvona::describe
