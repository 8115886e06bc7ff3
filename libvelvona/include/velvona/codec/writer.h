#pragma once
// MessagePack output for request records: every integer in its smallest form
// whatever its declared signedness, reals as float 64, texts as str in the
// smallest form that holds their byte length.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velvona::codec {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string& out) : out_(&out) {}

  void nil() { out().push_back('\xc0'); }
  void boolean(bool v) { out().push_back(v ? '\xc3' : '\xc2'); }
  void uinteger(std::uint64_t v);
  void sinteger(std::int64_t v);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void integer(T v) {
    if constexpr (std::is_signed_v<T>) {
      sinteger(static_cast<std::int64_t>(v));
    } else {
      uinteger(static_cast<std::uint64_t>(v));
    }
  }
  void f64(double v);
  void str(std::string_view s);
  void bin(std::span<const std::uint8_t> b);
  void array_header(std::uint32_t n);
  void map_header(std::uint32_t n);
  // Bytes that already are one MessagePack item.
  void raw(std::string_view item) { out().append(item); }

  // Records are written as maps of their present fields unless the
  // positional form is asked for (arrays in declaration order, nested records
  // included); only the token pool's payload uses it.
  bool positional() const { return positional_; }
  void set_positional(bool on) { positional_ = on; }

  std::string& out() { return out_ ? *out_ : own_; }
  std::string take() { return std::move(out()); }

 private:
  void be(std::uint64_t v, int n) {
    std::string& o = out();
    for (int k = n - 1; k >= 0; --k) o.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }

  std::string own_;
  std::string* out_ = nullptr;
  bool positional_ = false;
};

}  // namespace velvona::codec
