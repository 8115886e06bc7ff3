#pragma once
// The description model of an HTTP endpoint: one operation and the named
// schemas it refers to. Plain values, compared field by field, so that two
// builds of one description can be checked for equality.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velvona::describe {

inline constexpr std::string_view kSchemaRefPrefix = "#/components/schemas/";

enum class SchemaKind : std::uint8_t { Reference, Object, Array, AllOf, OneOf };
enum class BasicType : std::uint8_t { None, Object, String, Integer, Number, Boolean };

struct Schema;
// Properties are kept ordered by name (byte order); inserting a name that is
// present replaces its schema.
using Properties = std::vector<std::pair<std::string, Schema>>;

struct Schema {
  SchemaKind kind = SchemaKind::Object;
  std::string ref;  // Reference: the full "#/components/schemas/<name>"
  BasicType type = BasicType::None;
  std::string format;  // "", "int32", "int64" or "double"
  bool nullable = false;
  std::optional<std::string> description;
  std::vector<std::string> enum_values;  // each one a JSON string value
  std::optional<nlohmann::json> default_value;
  std::optional<double> minimum;
  Properties properties;
  std::vector<std::string> required;  // in the order of marking, each once
  bool free_form = false;             // any further property allowed
  std::vector<Schema> items;          // Array: one; AllOf / OneOf: in order

  bool operator==(const Schema &) const = default;

  // Chainable modifiers for schemas made on the spot.
  Schema with_format(std::string f) && { format = std::move(f); return std::move(*this); }
  Schema nullable_() && { nullable = true; return std::move(*this); }
  Schema with_description(std::string d) && { description = std::move(d); return std::move(*this); }
  Schema with_default(nlohmann::json v) && { default_value = std::move(v); return std::move(*this); }
  Schema with_minimum(double m) && { minimum = m; return std::move(*this); }

  void add_property(std::string name, Schema s);
  void mark_required(std::string_view name);
  const Schema *property(std::string_view name) const;
};

Schema reference_to(std::string_view component);
Schema object_schema();
Schema string_schema();
Schema int32_schema();
Schema int64_schema();
Schema double_schema();
Schema boolean_schema();
Schema string_enum(std::vector<std::string> values);
Schema new_array_schema(Schema items);
Schema all_of(std::vector<Schema> items);
Schema one_of(std::vector<Schema> items);

// Components of one description, ordered by name.
using Components = std::map<std::string, Schema>;

enum class ParamIn : std::uint8_t { Query, Path, Header, Cookie };

struct Parameter {
  std::string name;
  ParamIn in = ParamIn::Query;
  std::optional<std::string> description;
  std::optional<bool> required;
  std::optional<bool> deprecated;
  std::optional<Schema> schema;
  std::optional<std::string> style;
  std::optional<bool> explode;
  std::optional<bool> allow_reserved;
  std::optional<nlohmann::json> example;
  std::map<std::string, nlohmann::json> extensions;
  bool operator==(const Parameter &) const = default;
};

// Content by media type, in insertion order; a media type that is present
// is replaced in its position.
using Content = std::vector<std::pair<std::string, Schema>>;

struct RequestBody {
  std::optional<std::string> description;
  Content content;
  bool operator==(const RequestBody &) const = default;
};

struct Response {
  std::string description;
  Content content;
  bool operator==(const Response &) const = default;
};

// Responses by status text in insertion order; a status already present is
// replaced in its position.
using Responses = std::vector<std::pair<std::string, Response>>;

struct Operation {
  std::optional<std::string> operation_id;
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  std::vector<Parameter> parameters;
  std::optional<RequestBody> request_body;
  Responses responses;
  bool operator==(const Operation &) const = default;
};

struct EndpointDescription {
  Operation operation;
  Components components;
  bool operator==(const EndpointDescription &) const = default;
};

void set_content(Content &content, std::string media_type, Schema schema);
void set_response(Responses &responses, std::string status, Response response);

}  // namespace velvona::describe
