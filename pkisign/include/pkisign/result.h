#pragma once

#include <utility>
#include <variant>

namespace velvona::pkisign {

// Either the value of a successful call or the one error that ended it.
// Callers test ok() before value() or error(); reading the other side is a
// programming fault and throws std::bad_variant_access.
template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace velvona::pkisign
