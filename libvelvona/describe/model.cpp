/*
 * Builds and edits the schema values that make up an API description. The free functions each
 * return a fresh Schema by value with only the fields its kind needs set, so callers can nest
 * results or adjust them afterwards. Properties stay sorted by name, while required names, media
 * types and response statuses keep the order in which they were first added. Adding a key that is
 * already there replaces its value and leaves its position alone.
 */
#include "velvona/describe/model.h"

#include <algorithm>

namespace velvona::describe {

void Schema::add_property(std::string name, Schema s) {
  // One binary search gives both the match and the insertion point. Adding "price" to "code" and
  // "share" stops at "share" and inserts before it. Pushing to properties elsewhere without
  // keeping this order would break the search.
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const auto &p, const std::string &n) { return p.first < n; });
  if (it != properties.end() && it->first == name) {
    it->second = std::move(s);
  } else {
    properties.emplace(it, std::move(name), std::move(s));
  }
}

// Repeated calls with one name leave a single entry.
void Schema::mark_required(std::string_view name) {
  if (std::find(required.begin(), required.end(), name) == required.end()) required.emplace_back(name);
}

// The pointer refers into the properties vector, so a later add_property may invalidate it.
const Schema *Schema::property(std::string_view name) const {
  for (const auto &[n, s] : properties)
    if (n == name) return &s;
  return nullptr;
}

Schema reference_to(std::string_view component) {
  Schema s;
  s.kind = SchemaKind::Reference;
  s.ref = std::string(kSchemaRefPrefix) + std::string(component);
  return s;
}

// Leaves kind at its default; the reference, array and combining builders set kind and leave type
// alone.
static Schema typed(BasicType t, std::string format = {}) {
  Schema s;
  s.type = t;
  s.format = std::move(format);
  return s;
}

Schema object_schema() { return typed(BasicType::Object); }
Schema string_schema() { return typed(BasicType::String); }
Schema int32_schema() { return typed(BasicType::Integer, "int32"); }
Schema int64_schema() { return typed(BasicType::Integer, "int64"); }
Schema double_schema() { return typed(BasicType::Number, "double"); }
Schema boolean_schema() { return typed(BasicType::Boolean); }

Schema string_enum(std::vector<std::string> values) {
  Schema s = typed(BasicType::String);
  s.enum_values = std::move(values);
  return s;
}

Schema new_array_schema(Schema items) {
  Schema s;
  s.kind = SchemaKind::Array;
  s.items.push_back(std::move(items));
  return s;
}

Schema all_of(std::vector<Schema> items) {
  Schema s;
  s.kind = SchemaKind::AllOf;
  s.items = std::move(items);
  return s;
}

Schema one_of(std::vector<Schema> items) {
  Schema s;
  s.kind = SchemaKind::OneOf;
  s.items = std::move(items);
  return s;
}

// Linear search over a vector of pairs, which keeps insertion order where a map would not.
template <class Map, class V>
static void put_in_place(Map &m, std::string key, V v) {
  for (auto &[k, old] : m) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  m.emplace_back(std::move(key), std::move(v));
}

void set_content(Content &content, std::string media_type, Schema schema) {
  put_in_place(content, std::move(media_type), std::move(schema));
}

void set_response(Responses &responses, std::string status, Response response) {
  put_in_place(responses, std::move(status), std::move(response));
}

}  // namespace velvona::describe
