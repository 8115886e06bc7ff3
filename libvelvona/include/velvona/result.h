#pragma once
// Result<T, E>: the value of a call that succeeded or the one error that
// ended it. Every component's results are this type under its own name
// (ClientResult, SignerResult, PoolResult, ApiResult, ...).
//
//   Result<int, std::string> r = parse(text);
//   if (!r) return r.error();
//   use(r.value());
//
// Callers test ok() before value() or error(); reading the other side is a
// programming fault and throws std::bad_variant_access.

#include <type_traits>
#include <utility>
#include <variant>

namespace velvona {

template <class T, class E>
class Result {
 public:
  // A default T: a result that travels through co_spawn or std::promise
  // must be default-constructible before it is assigned.
  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // An error that E wraps (a SessionError inside a ClientError, say).
  template <class U>
    requires(!std::is_same_v<std::decay_t<U>, Result> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, E> && !std::is_convertible_v<U, T> &&
             std::is_constructible_v<E, U>)
  Result(U &&error) : v_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(v_); }
  const T &value() const & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  T *operator->() { return &std::get<0>(v_); }
  const T *operator->() const { return &std::get<0>(v_); }
  T &operator*() & { return std::get<0>(v_); }
  const T &operator*() const & { return std::get<0>(v_); }
  const E &error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace velvona
