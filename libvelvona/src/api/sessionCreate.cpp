// Creating the client's messaging session on the site's message router.

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "mqClientSession.h"
#include "velvona/log.h"
#include "velvona/core/loginRecords.h"
#include "velvona/core/runtime.h"
#include "velvona/core/session.h"

namespace velvona {

namespace {

// A host list that reaches the router over HTTP or WebSocket: the
// messaging client refuses compression on those.
bool names_web_host(std::string_view hosts) {
  while (!hosts.empty()) {
    size_t comma = hosts.find(',');
    std::string_view entry = hosts.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    if (entry.substr(0, 2) == "//") entry.remove_prefix(2);
    std::string scheme(entry.substr(0, entry.find(':')));
    for (char &c : scheme) c = (char)std::tolower((unsigned char)c);
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss") return true;
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bind::SessionProps session_properties(const SiteConfig &site, std::string client_name) {
  bind::SessionProps p;
  p.host = site.host;
  p.vpn_name = site.vpn;
  p.username = site.user;
  p.password = site.password;
  p.compression_level = names_web_host(site.host) ? "0" : "5";
  p.client_name = std::move(client_name);
  p.connect_timeout_ms = "3000";
  p.tcp_nodelay = "1";
  p.rcv_timestamp = "0";
  p.send_timestamp = "0";
  p.send_sender_id = "0";
  p.send_sequence_number = "0";
  p.connect_retries = "1";
  p.reconnect_retries = "0";
  p.reconnect_retry_wait_ms = "3000";
  p.reapply_subscriptions = "1";
  p.keep_alive_interval_ms = "3000";
  p.keep_alive_limit = "3";
  return p;
}

namespace {

bool holds_nul(const bind::SessionProps &props) {
  for (const auto &[name, value] : props.to_property_list()) {
    if (value.find('\0') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Every login replaces up to three sessions; a replaced one that were only
// disconnected would stay allocated until the client is dropped.
void drop_messaging_session(bind::MqClient &mq) {
  mq.disconnect_session();
  if (mqClient_opaqueSession s = mq.core().session.exchange(nullptr)) {
    (void)mqClient_session_destroy(&s);
  }
}

asio::awaitable<std::optional<ClientError>> create_messaging_session(
    bind::MqClient &mq, const SiteConfig &site, std::string_view key_prefix,
    std::optional<std::string> client_name) {
  std::string name = client_name ? std::move(*client_name)
                                 : default_client_name(key_prefix, std::chrono::system_clock::now());
  bind::SessionProps props = session_properties(site, std::move(name));
  auto connect = [&mq, props = std::move(props)]() -> bool {
    drop_messaging_session(mq);
    // A NUL would cut the value short inside the messaging client.
    if (holds_nul(props)) return false;
    mq.connect_session(props);
    return mq.connected();
  };
  bool ok = co_await run_blocking(connect);
  if (!ok) co_return ClientError(ClientError::Connect{});
  co_return std::nullopt;
}

}  // namespace velvona
