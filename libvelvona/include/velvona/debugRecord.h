#pragma once
// The frame of a record's debug text, field by field in declaration order:
// its name, " { ", each field as name ": " value separated by ", ", and
// " }"; a record without fields is its bare name. The request records'
// texts (velvona/types/debugText.h, where field() is defined beside the
// value forms) and the error variants' texts are both framed here.

#include <string>
#include <string_view>
#include <utility>

namespace velvona {

class debug_record {
 public:
  explicit debug_record(std::string_view name) : out_(name) {}
  // A field in its value's debug form (velvona/types/debugText.h).
  template <class V>
  debug_record &field(std::string_view name, const V &v);
  // A field shown by a text of its own making (a hidden secret, a form
  // made elsewhere).
  debug_record &shown(std::string_view name, std::string_view text) {
    open(name) += text;
    return *this;
  }
  std::string done() {
    if (fields_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string &open(std::string_view name) {
    out_ += fields_++ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    return out_;
  }
  std::string out_;
  int fields_ = 0;
};

}  // namespace velvona
