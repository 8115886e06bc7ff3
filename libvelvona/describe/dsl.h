#pragma once
// Shorthands for the description files: an object made property by
// property, in the order given (nested builders run at their property, as
// the braced list is evaluated left to right), and enums from the codec's
// wire-text tables.

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "velvona/codec/record.h"
#include "velvona/describe/builders.h"
#include "velvona/describe/model.h"

namespace velvona::describe {

struct Prop {
  std::string name;
  Schema schema;
  bool required;
};
inline Prop req(std::string name, Schema s) { return {std::move(name), std::move(s), true}; }
inline Prop opt(std::string name, Schema s) { return {std::move(name), std::move(s), false}; }

inline Schema object_of(std::initializer_list<Prop> props,
                        std::optional<std::string> description = std::nullopt) {
  Schema o = object_schema();
  for (const Prop &p : props) {
    o.add_property(p.name, p.schema);
    if (p.required) o.mark_required(p.name);
  }
  o.description = std::move(description);
  return o;
}

// A component built from an object table.
template <class Build>
Schema component(Components &c, std::string_view path, Build &&build) {
  return register_component(c, described(path), std::forward<Build>(build));
}

inline Schema enum_component(Components &c, std::string_view path, std::vector<std::string> values) {
  return register_component(c, described(path),
                            [&](Components &) { return string_enum(std::move(values)); });
}

// The wire texts of a codec enum, in their order.
template <codec::WireEnum E>
std::vector<std::string> wire_texts() {
  std::vector<std::string> out;
  for (std::string_view t : codec::enum_desc<E>.texts) out.emplace_back(t);
  return out;
}

inline Schema str() { return string_schema(); }
inline Schema i32() { return int32_schema(); }
inline Schema i64() { return int64_schema(); }
inline Schema f64() { return double_schema(); }
inline Schema flag() { return boolean_schema(); }
inline Schema array_of(Schema s) { return new_array_schema(std::move(s)); }

inline std::optional<Schema> none_out(Components &) { return std::nullopt; }

// The creator steps as captureless lambdas: a JSON body of the builder's
// record, and the output schema.
#define VN_BODY(builder)                                                                  \
  [](::velvona::describe::Components &c, ::velvona::describe::Operation &op) {            \
    ::velvona::describe::set_json_body(op, builder(c));                                   \
  }
#define VN_OUT(expr) [](::velvona::describe::Components & c) -> std::optional<::velvona::describe::Schema> { return expr; }

// The texts of a handler of the order module (placement, changes, combos,
// reservations): its path, operation id, tag "order", summary and 200 text.
#define VN_ORDER_TEXTS(handler, opid, summary, ok) \
  {"velvona::server::http::order::" #handler, opid, "order", summary, ok}

}  // namespace velvona::describe
