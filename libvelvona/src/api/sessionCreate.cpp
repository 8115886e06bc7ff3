// Creating the client's messaging session on the site's message router.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "mqClientSession.h"
#include "velvona/core/loginRecords.h"
#include "velvona/core/runtime.h"
#include "velvona/core/session.h"

namespace velvona {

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

// "<sub-code name>: <the messaging client's text>", the name alone when
// the text is empty.
std::string connect_reason(const bind::ErrorInfo &why) {
  std::string out =
      why.sub_code.named() ? std::string(why.sub_code.name()) : why.sub_code.debug();
  if (!why.error_str.empty()) out += ": " + why.error_str;
  return out;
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
  std::string tried = describe_host_entries(site.host, props.compression_level != "0");
  // Read on the thread that connected: the reason is in its last-error
  // record. (A NUL, which would cut a value short inside the messaging
  // client, is refused by the wrapper before any session exists.)
  auto connect = [&mq, props = std::move(props)]() -> std::optional<bind::ErrorInfo> {
    drop_messaging_session(mq);
    return mq.connect_session(props);
  };
  std::optional<bind::ErrorInfo> why = co_await run_blocking(connect);
  if (!why) co_return std::nullopt;
  // The error itself names the host entries and the reason; the messaging
  // client's last-error record keeps it too, so nothing more is logged.
  co_return ClientError(ClientError::ConnectFailed{std::move(tried), connect_reason(*why)});
}

}  // namespace velvona
