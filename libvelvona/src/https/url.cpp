/*
 * Splits absolute URLs into their parts, resolves redirect references against the URL they
 * answered, and writes the parts back as text for headers and messages. parse_url cuts out the
 * scheme and the authority, decodes the user information, leaves host and port to parse_host_port
 * and turns the rest into an encoded target. resolve_reference goes back through parse_url when
 * the reference brings its own host; otherwise it copies the base and replaces just the target.
 * Rejected input comes back as a BadUrl failure made by bad.
 */
#include "url.h"

#include <arpa/inet.h>

#include <cctype>
#include <vector>

#include "asciiText.h"
#include "velvona/quoted.h"

namespace velvona::detail {

namespace {

HttpsFailure bad(std::string detail) { return https_failure(HttpsFailureKind::BadUrl, std::move(detail)); }

// The scheme's length when `text` starts with "<scheme>:", else 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  for (std::size_t k = 1; k < text.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == ':') return k;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HttpsResult<std::string> percent_decode(std::string_view s, const char *what) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '%') {
      out += s[k];
      continue;
    }
    // Both digits have to lie inside the text: "%41" passes with k + 2 = 2 and a size of 3, a
    // cut-off "%4" fails. "%40" becomes 4 * 16 + 0 = 64, which is "@".
    const int hi = k + 2 < s.size() ? hex_value(s[k + 1]) : -1;
    const int lo = k + 2 < s.size() ? hex_value(s[k + 2]) : -1;
    // Names the part but not its text, which may be a password.
    if (hi < 0 || lo < 0) return bad(std::string("bad percent escape in the ") + what);
    out += static_cast<char>(hi * 16 + lo);
    k += 2;
  }
  return out;
}

// The request target as it may go on the request line: spaces, control
// bytes and bytes outside ASCII become percent escapes, so that no text of
// a URL or a Location can end the line or add a header.
std::string encode_target(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // "%" is not in the set, so escapes already present survive and encoding twice changes
    // nothing. resolve_reference relies on that when it encodes part of a base target again. A
    // space (0x20) becomes "%20".
    if (c <= 0x20 || c >= 0x7f || kUnsafe.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Path and query of a reference, without its fragment, as "/path?query".
std::string target_of(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  // A query directly after the host still needs a path: "?a=1" becomes "/?a=1", and empty text
  // becomes "/".
  std::string t = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return encode_target(t);
}

HttpsStatus parse_host_port(std::string_view hp, Url &url) {
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    // "[::1]:8443" has its "]" at 4, so the host is the 3 characters from 1, "::1", and the port
    // text is "8443".
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("unclosed \"[\" around the host");
    url.host = ascii_lower(hp.substr(1, close - 1));
    url.ipv6 = true;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, url.host.c_str(), &a6) != 1) {
      return bad(quoted(url.host) + " in brackets is no IPv6 address");
    }
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the bracketed host");
      port = after.substr(1);
    }
  } else {
    const auto colon = hp.find(':');
    url.host = ascii_lower(hp.substr(0, colon));
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
    for (char c : url.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~') {
        return bad("host " + quoted(url.host) + " has a character other than letters, digits and \"-._~\"");
      }
    }
  }
  if (url.host.empty()) return bad("no host");
  // An empty port, as in "host:", counts as none given and leaves url.port at 0.
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      // Testing value before each step keeps it at 655359 or less, so the int cannot overflow
      // however many digits follow; the exact range is checked after the loop.
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) {
        value = -1;
        break;
      }
      value = value * 10 + (c - '0');
    }
    // The port's text is not shown: in "user:password" mistaken for a host
    // and a port, it is a password.
    if (value < 1 || value > 65535) return bad("the port is not a number from 1 to 65535");
    url.port = value;
  }
  return std::monostate{};
}

// The path with its "." and ".." segments taken out; starts with "/".
std::string remove_dot_segments(std::string_view path) {
  // The path must start with "/", since the walk begins after it. "/a/b/../c" gives "/a/c", and
  // "/a/b/.." gives "/a/", because a final dot segment stands for a folder. A ".." at the root has
  // nothing to remove and is dropped. Empty segments are kept, so a trailing slash survives.
  std::vector<std::string_view> kept;
  bool ends_in_slash = false;
  std::size_t from = 1;
  for (;;) {
    const auto slash = path.find('/', from);
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(from, last ? std::string_view::npos : slash - from);
    if (seg == "." || seg == "..") {
      if (seg == ".." && !kept.empty()) kept.pop_back();
      ends_in_slash = last;
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    from = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  if (ends_in_slash || out.empty()) out += '/';
  return out;
}

}  // namespace

// Expects IPv6 without brackets, as Url::host holds it. inet_pton needs a terminated string, hence
// the copy, and refuses short forms such as "127.1", which therefore count as names.
bool is_ip_literal(std::string_view host) {
  const std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

HttpsResult<Url> parse_url(std::string_view text) {
  const std::size_t slen = scheme_length(text);
  if (slen == 0 || text.substr(slen, 3) != "://") return bad("no \"scheme://\" at the start");
  Url url;
  url.scheme = ascii_lower(text.substr(0, slen));
  std::string_view rest = text.substr(slen + 3);
  // The authority is cut off before "@" is looked for, so an "@" in the path or query is not taken
  // for user information.
  const auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last "@" ends the user information and the first ":" splits it: "u:a:b@c@h" gives the user
  // "u", the password "a:b@c" and the host "h".
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = auth.substr(0, at);
    const auto colon = info.find(':');
    auto user = percent_decode(info.substr(0, colon), "user name");
    if (!user) return user.error();
    url.user = std::move(user).value();
    if (colon != std::string_view::npos) {
      auto password = percent_decode(info.substr(colon + 1), "password");
      if (!password) return password.error();
      url.password = std::move(password).value();
    }
    url.has_userinfo = true;
    auth = auth.substr(at + 1);
  }
  if (auto st = parse_host_port(auth, url); !st) return st.error();
  url.target = target_of(rest);
  return url;
}

HttpsResult<Url> resolve_reference(const Url &base, std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  if (const std::size_t slen = scheme_length(ref); slen != 0) {
    // Refuses forms such as "mailto:x". A relative name with a colon in its first segment, such as
    // "a:b", is read as a scheme too.
    if (ref.substr(slen, 3) != "://") return bad("a reference with a scheme but no host");
    return parse_url(ref);
  }
  if (ref.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(ref));
  // From here the reference stays on the base's host, so scheme, host, port and user information
  // are carried over.
  Url url = base;
  if (ref.empty()) return url;
  const std::string_view base_target = base.target;
  const std::string_view base_path = base_target.substr(0, base_target.find('?'));
  std::string path, query;
  const auto q = ref.find('?');
  const std::string_view ref_path = ref.substr(0, q);
  if (q != std::string_view::npos) query = std::string(ref.substr(q));
  if (ref_path.empty()) {
    path = std::string(base_path);
    if (q == std::string_view::npos) query = std::string(base_target.substr(base_path.size()));
  } else if (ref_path.front() == '/') {
    path = std::string(ref_path);
  } else {
    // Replaces what follows the last "/" of the base path: base "/a/b?q=1" with "c?d=2" gives
    // "/a/c?d=2".
    path = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref_path);
  }
  url.target = encode_target(remove_dot_segments(path) + query);
  return url;
}

// The port is written even when it is the default one, because a CONNECT target needs it:
// "[::1]:443".
std::string authority(const Url &url, int default_port) {
  const std::string host = url.ipv6 ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port_or(default_port));
}

// Compares port values, so an explicit ":443" is left out as well when 443 is the default.
std::string host_header(const Url &url, int default_port) {
  if (url.port_or(default_port) != default_port) return authority(url, default_port);
  return url.ipv6 ? "[" + url.host + "]" : url.host;
}

std::string display_url(const Url &url) {
  std::string out = url.scheme + "://" + (url.ipv6 ? "[" + url.host + "]" : url.host);
  if (url.port != 0) out += ":" + std::to_string(url.port);
  return out + url.target;
}

}  // namespace velvona::detail
