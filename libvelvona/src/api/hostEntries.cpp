// The site's host list as the messaging session reads it, entry by entry:
// which entries reach the router over the web, and the text a failed
// connect names them by.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "velvona/core/session.h"

namespace velvona {

namespace {

struct HostEntry {
  std::string scheme;  // lower case; "tcp" where the entry names none
  std::string host;    // as written, brackets of an IPv6 address kept
  std::string port;    // as written, else the messaging client's default
  bool web = false;
};

struct Scheme {
  std::string_view name;
  bool tls, web;
};

constexpr Scheme kSchemes[] = {
    {"tcp", false, false}, {"tcps", true, false}, {"shm", false, false},
    {"http", false, true}, {"ws", false, true},   {"https", true, true},
    {"wss", true, true},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The port the messaging client takes for an entry that names none.
std::string_view default_port(const Scheme &s, bool compressed) {
  if (s.web) return s.tls ? "443" : "80";
  if (s.tls) return "55443";
  return compressed ? "55003" : "55555";
}

// The entry without its proxy part ("%socks5://user:password@proxy:1080"),
// which may hold credentials. The proxy's credentials come before its last
// at-sign; a '%' inside brackets is an IPv6 zone ("[fe80::1%eth0]").
std::string_view without_proxy(std::string_view entry) {
  std::size_t n = std::min(entry.rfind('@'), entry.size());
  while (true) {
    const std::string_view head = entry.substr(0, n);
    const std::size_t pct = head.rfind('%');
    if (pct == std::string_view::npos) return entry;
    const std::size_t lb = head.rfind('[');
    if (lb != std::string_view::npos && lb < pct) {
      const std::size_t rb = head.find(']', lb);
      if (rb == std::string_view::npos || rb > pct) {
        n = lb;
        continue;
      }
    }
    return entry.substr(0, pct);
  }
}

// [//][scheme:][//]host[:port][/path][%proxy]: the path and the proxy part
// are left out.
HostEntry parse_entry(std::string_view entry, bool compressed) {
  entry = without_proxy(entry);
  if (entry.substr(0, 2) == "//") entry.remove_prefix(2);
  const Scheme *scheme = &kSchemes[0];
  if (std::size_t colon = entry.find(':'); colon != std::string_view::npos) {
    const std::string name = lower(entry.substr(0, colon));
    for (const Scheme &s : kSchemes) {
      if (s.name == name) {
        scheme = &s;
        entry.remove_prefix(colon + 1);
        if (entry.substr(0, 2) == "//") entry.remove_prefix(2);
        break;
      }
    }
  }
  HostEntry out;
  out.scheme = std::string(scheme->name);
  out.web = scheme->web;
  std::size_t host_end = 0;
  if (!entry.empty() && entry.front() == '[') {
    host_end = entry.find(']');
    host_end = host_end == std::string_view::npos ? entry.size() : host_end + 1;
  }
  host_end = std::min(entry.find_first_of(":/", host_end), entry.size());
  out.host = std::string(entry.substr(0, host_end));
  entry.remove_prefix(host_end);
  if (!entry.empty() && entry.front() == ':') {
    // Digits, or a hexadecimal number, which the messaging client reads too.
    entry.remove_prefix(1);
    std::size_t n = 0;
    while (n < entry.size() && std::isalnum(static_cast<unsigned char>(entry[n]))) ++n;
    out.port = std::string(entry.substr(0, n));
  }
  if (out.port.empty()) out.port = std::string(default_port(*scheme, compressed));
  return out;
}

// Split at each comma and taken as written, white space too, as the
// messaging client takes them.
std::vector<HostEntry> parse_entries(std::string_view hosts, bool compressed) {
  std::vector<HostEntry> out;
  while (true) {
    const std::size_t comma = hosts.find(',');
    if (std::string_view entry = hosts.substr(0, comma); !entry.empty()) {
      out.push_back(parse_entry(entry, compressed));
    }
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

bool names_web_host(std::string_view hosts) {
  for (const HostEntry &e : parse_entries(hosts, false)) {
    if (e.web) return true;
  }
  return false;
}

std::string describe_host_entries(std::string_view hosts, bool compressed) {
  std::string out;
  for (const HostEntry &e : parse_entries(hosts, compressed)) {
    if (!out.empty()) out += ", ";
    out += e.scheme + "://" + e.host + ":" + e.port;
  }
  return out;
}

}  // namespace velvona
