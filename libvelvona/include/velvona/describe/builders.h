#pragma once
// What every endpoint description shares: the component names of described
// types, the register-once rule of schema builders, the common request,
// parameter and response pieces, and the fixed order in which a description
// is created from an endpoint's texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velvona/describe/model.h"

namespace velvona::describe {

// A 128-bit type identity; constants, distinct per described type.
struct TypeId {
  std::uint64_t hi = 0, lo = 0;
  constexpr bool operator==(const TypeId &) const = default;
};

// Two independent 64-bit FNV-1a runs over the path: one fixed identity per
// path, computed at compile time.
constexpr TypeId type_id_of(std::string_view path) {
  std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (char c : path) {
    a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  return {a, b};
}

struct DescribedType {
  TypeId id;
  std::string_view path;  // "velvona::api::Account"
};
constexpr DescribedType described(std::string_view path) { return {type_id_of(path), path}; }

// The one component name of a type for the whole process: the path with
// every "::" made ".", and "2", "3", ... appended when another type already
// holds that name. Thread-safe.
std::string component_name(const DescribedType &type);

// Register once: the reference to the type's component; the schema is built
// (with the components it reaches) only when the set lacks the name. The
// reference is stored first, so a type that reaches itself stops there.
template <class Build>
Schema register_component(Components &c, const DescribedType &type, Build &&build) {
  std::string name = component_name(type);
  Schema ref = reference_to(name);
  if (c.contains(name)) return ref;
  c.emplace(name, ref);
  Schema built = build(c);
  c.insert_or_assign(std::move(name), std::move(built));
  return ref;
}

// An optional field of a described type: all-of [reference], nullable.
Schema optional_ref(Schema ref);

void merge_parameter(std::vector<Parameter> &params, Parameter p);
// A required text parameter of the request url's query or path.
void add_query_parameter(Operation &op, std::string_view name);
void add_path_parameter(Operation &op, std::string_view name);

RequestBody json_request_body(Schema schema);
void set_json_body(Operation &op, Schema schema);

Response new_response_description(std::string description);
Response response_add_content(Response r, std::string media_type, Schema schema);
void insert_response_200(Responses &responses, Response r);

Schema build_schema_error_response(Components &c);
void add_error_responses(Components &c, Operation &op);

// The texts of one endpoint.
struct EndpointTexts {
  std::string_view handler_path;  // "velvona::server::http::auth::get_accounts"
  std::string_view operation_id;
  std::string_view tag;
  std::string_view summary;
  std::string_view ok_description;
  // The media type of the declared "200" content.
  std::string_view ok_media_type = "application/json";
};

// Inputs in the handler's order (parameters, request body), or null.
using InputStep = void (*)(Components &, Operation &);
// The output schema; nullopt for a handler without a response body.
using OutputStep = std::optional<Schema> (*)(Components &);

enum class ErrorResponses : std::uint8_t { Added, None };

// The fixed creation order: inputs, the output's generic "200", the error
// responses, id, tag and summary, then the declared "200" in its place.
EndpointDescription describe_endpoint(const EndpointTexts &texts, InputStep inputs,
                                      OutputStep output,
                                      ErrorResponses errors = ErrorResponses::Added);

}  // namespace velvona::describe
