/*
 * Decides from the environment whether a host is reached through a proxy. The exclusion list is
 * consulted first, and a host it covers gets no proxy whatever the other variables hold. Host and
 * list items are lowered before they are compared, as addresses where the host is one and as
 * domain suffixes otherwise.
 */
#include "systemProxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "asciiText.h"

namespace velvona::detail {

namespace {

// An address in network order: 4 or 16 bytes, 0 when `text` is none.
struct Ip {
  // The unused tail stays zero for IPv4, which lets item_covers() compare all 16 bytes for either
  // family.
  unsigned char bytes[16] = {};
  int length = 0;
};

Ip parse_ip(std::string text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  Ip ip;
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes) == 1) {
    ip.length = 4;
  } else if (::inet_pton(AF_INET6, text.c_str(), ip.bytes) == 1) {
    ip.length = 16;
  }
  return ip;
}

bool same_prefix(const Ip &a, const Ip &b, int bits) {
  if (a.length != b.length || bits < 0 || bits > a.length * 8) return false;
  const int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.bytes, b.bytes, static_cast<std::size_t>(whole)) != 0) return false;
  // Needed for full-length prefixes as well: with /128, `whole` is 16 and the access below would
  // be past the array.
  if (rest == 0) return true;
  // For /20, two whole bytes are compared and the mask is 0xf0, the upper 4 bits of the third.
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool item_covers(std::string item, std::string_view host, const Ip &host_ip) {
  if (item == "*") return true;
  if (const auto slash = item.find('/'); slash != std::string::npos) {
    const Ip net = parse_ip(item.substr(0, slash));
    const std::string bits = item.substr(slash + 1);
    // Three digits at most keep atoi in range; same_prefix() then refuses lengths too large for
    // the family.
    if (net.length == 0 || host_ip.length == 0 || bits.empty() || bits.size() > 3) return false;
    for (char c : bits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return same_prefix(net, host_ip, std::atoi(bits.c_str()));
  }
  // An IP host matches by address alone, so different spellings of one IPv6 address are equal and
  // no suffix rule applies.
  if (host_ip.length != 0) {
    const Ip ip = parse_ip(item);
    return ip.length == host_ip.length && std::memcmp(ip.bytes, host_ip.bytes, 16) == 0;
  }
  while (!item.empty() && item.front() == '.') item.erase(0, 1);
  while (!item.empty() && item.back() == '.') item.pop_back();
  if (item.empty()) return false;
  if (host == item) return true;
  return host.size() > item.size() && host.substr(host.size() - item.size()) == item &&
         host[host.size() - item.size() - 1] == '.';
}

}  // namespace

bool no_proxy_covers(std::string_view list, std::string_view host_in) {
  std::string host = ascii_lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const Ip host_ip = parse_ip(host);
  std::size_t k = 0;
  while (k < list.size()) {
    const auto end = list.find_first_of(", \t", k);
    const std::string_view item = list.substr(k, end == std::string_view::npos ? std::string_view::npos : end - k);
    if (!item.empty() && item_covers(ascii_lower(item), host, host_ip)) return true;
    if (end == std::string_view::npos) break;
    k = end + 1;
  }
  return false;
}

std::optional<EnvironmentProxy> environment_proxy(std::string_view host) {
  const char *no_proxy = env_nonempty("no_proxy");
  if (!no_proxy) no_proxy = env_nonempty("NO_PROXY");
  if (no_proxy && no_proxy_covers(no_proxy, host)) return std::nullopt;
  // The first non-empty variable wins, so the lower-case name goes before its upper-case twin and
  // the HTTPS ones before the general ones.
  for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char *v = env_nonempty(name)) return EnvironmentProxy{name, v};
  }
  return std::nullopt;
}

}  // namespace velvona::detail
