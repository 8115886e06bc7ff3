/*
 * Turns the description model into JSON with OpenAPI key names. Schemas are written recursively,
 * and both operations and components rely on that same conversion for the schemas they hold.
 * Ordered JSON keeps keys in the order of insertion, so the order of the statements here is the
 * order of the output. Optional fields are left out when unset instead of being written as null.
 */
#include "velvona/describe/json.h"

namespace velvona::describe {

using oj = nlohmann::ordered_json;

static const char *type_name(BasicType t) {
  switch (t) {
    case BasicType::Object: return "object";
    case BasicType::String: return "string";
    case BasicType::Integer: return "integer";
    case BasicType::Number: return "number";
    case BasicType::Boolean: return "boolean";
    // None yields a null pointer, which the caller takes as a sign to write no type key.
    case BasicType::None: break;
  }
  return nullptr;
}

static oj content_json(const Content &content) {
  oj out = oj::object();
  for (const auto &[media, schema] : content) out[media] = {{"schema", to_json(schema)}};
  return out;
}

oj to_json(const Schema &s) {
  oj out = oj::object();
  auto items = [&] {
    oj a = oj::array();
    for (const Schema &i : s.items) a.push_back(to_json(i));
    return a;
  };
  switch (s.kind) {
    case SchemaKind::Reference:
      // Returns at once, so a description, default or nullable mark set on a reference is not
      // written; such marks need an allOf wrapper.
      out["$ref"] = s.ref;
      return out;
    case SchemaKind::Array:
      out["type"] = "array";
      // An array without an item schema gets an empty object, which in a schema allows items of
      // whatever type.
      out["items"] = s.items.empty() ? oj::object() : to_json(s.items.front());
      break;
    case SchemaKind::AllOf:
      out["allOf"] = items();
      break;
    case SchemaKind::OneOf:
      out["oneOf"] = items();
      break;
    case SchemaKind::Object:
      if (const char *t = type_name(s.type)) out["type"] = t;
      if (!s.format.empty()) out["format"] = s.format;
      break;
  }
  if (s.nullable) out["nullable"] = true;
  if (s.description) out["description"] = *s.description;
  if (!s.enum_values.empty()) {
    oj e = oj::array();
    for (const std::string &v : s.enum_values) e.push_back(v);
    out["enum"] = e;
  }
  // Passing through text converts the stored value to the ordered JSON type used here.
  if (s.default_value) out["default"] = oj::parse(s.default_value->dump());
  if (s.minimum) {
    // Whole numbers are written without a fraction: 0.0 becomes 0, while 0.5 stays 0.5.
    if (*s.minimum == static_cast<double>(static_cast<long long>(*s.minimum)))
      out["minimum"] = static_cast<long long>(*s.minimum);
    else
      out["minimum"] = *s.minimum;
  }
  if (!s.properties.empty()) {
    oj props = oj::object();
    for (const auto &[name, p] : s.properties) props[name] = to_json(p);
    out["properties"] = props;
  }
  if (!s.required.empty()) out["required"] = s.required;
  if (s.free_form) out["additionalProperties"] = true;
  return out;
}

static const char *location(ParamIn in) {
  switch (in) {
    case ParamIn::Query: return "query";
    case ParamIn::Path: return "path";
    case ParamIn::Header: return "header";
    case ParamIn::Cookie: return "cookie";
  }
  return "query";
}

oj to_json(const Operation &op) {
  oj out = oj::object();
  if (!op.tags.empty()) out["tags"] = op.tags;
  if (op.summary) out["summary"] = *op.summary;
  if (op.operation_id) out["operationId"] = *op.operation_id;
  if (!op.parameters.empty()) {
    oj ps = oj::array();
    for (const Parameter &p : op.parameters) {
      oj j = {{"name", p.name}, {"in", location(p.in)}};
      if (p.description) j["description"] = *p.description;
      if (p.required) j["required"] = *p.required;
      if (p.deprecated) j["deprecated"] = *p.deprecated;
      if (p.schema) j["schema"] = to_json(*p.schema);
      if (p.style) j["style"] = *p.style;
      if (p.explode) j["explode"] = *p.explode;
      if (p.allow_reserved) j["allowReserved"] = *p.allow_reserved;
      if (p.example) j["example"] = oj::parse(p.example->dump());
      // Extensions are written last and directly beside the standard keys, so one with the same
      // name as an earlier key would overwrite it.
      for (const auto &[k, v] : p.extensions) j[k] = oj::parse(v.dump());
      ps.push_back(j);
    }
    out["parameters"] = ps;
  }
  if (op.request_body) {
    oj b = oj::object();
    if (op.request_body->description) b["description"] = *op.request_body->description;
    b["content"] = content_json(op.request_body->content);
    out["requestBody"] = b;
  }
  oj rs = oj::object();
  for (const auto &[status, r] : op.responses) {
    // The description is written even when empty, but content only when there is some.
    oj j = {{"description", r.description}};
    if (!r.content.empty()) j["content"] = content_json(r.content);
    rs[status] = j;
  }
  // Unlike tags and parameters, responses is written even when it holds nothing.
  out["responses"] = rs;
  return out;
}

oj to_json(const Components &c) {
  oj out = oj::object();
  for (const auto &[name, s] : c) out[name] = to_json(s);
  return out;
}

}  // namespace velvona::describe
