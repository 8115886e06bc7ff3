#include "velvona/types/debugText.h"

#include <algorithm>

namespace velvona {

void append_debug(std::string &out, const BaseContract &c) {
  out += debug_record("BaseContract")
             .field("security_type", c.security_type)
             .field("exchange", c.exchange)
             .field("code", c.code)
             .field("target_code", c.target_code)
             .done();
}

void append_debug(std::string &out, const Account &a) {
  out += debug_record("Account")
             .field("account_type", a.account_type)
             .shown("person_id", "<hidden>")
             .field("broker_id", a.broker_id)
             .field("account_id", a.account_id)
             .field("signed", a.signed_)
             .field("username", a.username)
             .done();
}

std::string alternate_debug_form(std::string_view s) {
  // What each open bracket is: only a record's fields go on lines of their
  // own; a list or a Some(..) keeps its elements on its line.
  std::string kinds;
  std::string out;
  const auto newline = [&] {
    out += '\n';
    out.append(4 * static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), '{')), ' ');
  };
  const auto in_record = [&] { return !kinds.empty() && kinds.back() == '{'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '"') {
      // A quoted text, escapes and all, is copied as it stands.
      const std::size_t start = i++;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      out.append(s.substr(start, i - start + 1));
      continue;
    }
    if (s.substr(i, 3) == " { ") {
      out += " {";
      kinds += '{';
      newline();
      i += 2;
    } else if (s.substr(i, 2) == ", " && in_record()) {
      out += ',';
      newline();
      i += 1;
    } else if (s.substr(i, 2) == " }" && in_record()) {
      // "..", what stands for hidden fields, takes no comma after it.
      if (!out.ends_with("..")) out += ',';
      kinds.pop_back();
      newline();
      out += '}';
      i += 1;
    } else {
      if (ch == '[' || ch == '(') kinds += ch;
      if ((ch == ']' || ch == ')') && !kinds.empty()) kinds.pop_back();
      out += ch;
    }
  }
  return out;
}

}  // namespace velvona
