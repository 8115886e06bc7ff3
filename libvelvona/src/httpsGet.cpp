/*
 * Fetches one https URL with a GET, following redirects and using a proxy where one is given or
 * the environment names one. https_get makes a Transfer, whose run loops over hops: it picks the
 * proxy, opens a new connection, sends the request, then returns the answer or moves on to the
 * redirect's target. Within a hop the streams are stacked, each owning the one below: socket, TLS
 * to an https proxy, TLS to the site. One deadline bounds the whole transfer, and failed builds
 * the caller's outcome from phase_ and status_ as the steps left them.
 */
#include "httpsGet.h"

#include <memory>
#include <span>

#include "base64.h"
#include "https/asciiText.h"
#include "https/httpResponse.h"
#include "https/resolve.h"
#include "https/socketStream.h"
#include "https/systemProxy.h"
#include "https/tlsStream.h"
#include "https/url.h"
#include "velvona/version.h"

namespace velvona::detail {

namespace {

// Counts redirects followed, not requests: run may send six GETs and fails when the sixth answer
// redirects too.
constexpr int kMaxRedirects = 5;
constexpr int kHttpsPort = 443;
// The port of a proxy URL that gives none: 1080 for http, what such a
// setting has always meant to this library's users; 443 for https.
constexpr int kHttpProxyPort = 1080;

// Other 3xx codes, 304 among them, reach the caller as ordinary answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int proxy_port(const Url &proxy) { return proxy.port_or(proxy.scheme == "https" ? kHttpsPort : kHttpProxyPort); }

std::string user_agent() { return std::string("velvona/") + kVersion; }

// One GET and the hops it takes. Each failure ends the transfer; which
// stage it counts as depends on whether the current hop was answered.
class Transfer {
 public:
  explicit Transfer(std::chrono::milliseconds timeout) : deadline_(timeout) {}

  HttpsOutcome run(const std::string &url_text, const std::optional<std::string> &proxy);

 private:
  // The body stays empty when the answer is a redirect with a Location.
  struct Hop {
    ResponseHead head;
    std::string body;
  };

  HttpsResult<Hop> hop(const Url &url, const std::optional<Url> &proxy);
  HttpsResult<std::unique_ptr<ByteStream>> connect(const std::string &host, int port, PeerRole role);
  HttpsResult<std::unique_ptr<ByteStream>> tunnel(std::unique_ptr<ByteStream> to_proxy, const Url &proxy,
                                                  const Url &url);
  HttpsResult<std::optional<Url>> proxy_for(const Url &url, const std::optional<std::string> &given);
  HttpsOutcome failed(HttpsFailure f) const;

  // Made once and passed to each step, so redirects and proxy steps share one budget instead of
  // each getting a new one.
  Deadline deadline_;
  // Null until run has loaded it, which must happen before hop dereferences it. The handshakes
  // with proxy and site use the same trust store in every hop.
  std::shared_ptr<TlsContext> tls_;
  std::string phase_ = "starting";  // what the transfer was doing, for a time-out's text
  int status_ = 0;                   // the current hop's answer, once its head is read
};

HttpsOutcome Transfer::failed(HttpsFailure f) const {
  // A time-out that brings no text of its own gets one from phase_: with a budget of 5000, "5000
  // milliseconds passed while sending the request".
  if (f.kind == HttpsFailureKind::Timeout && f.detail.empty()) {
    f.detail = std::to_string(deadline_.budget().count()) + " milliseconds passed while " + phase_;
  }
  HttpsOutcome out;
  // status_ is 0 until the current hop's head is read, so a failed handshake counts as Sent and a
  // broken body as Body. A redirect that cannot be followed counts as Body too, since its head has
  // set status_.
  out.stage = status_ != 0 ? HttpsOutcome::Stage::Body : HttpsOutcome::Stage::Sent;
  out.error = f.text();
  return out;
}

HttpsResult<std::unique_ptr<ByteStream>> Transfer::connect(const std::string &host, int port, PeerRole role) {
  // phase_ is set before each step that may wait, so that a time-out names the step it happened
  // in.
  phase_ = "resolving " + host;
  auto addresses = resolve(host, port, role, deadline_);
  if (!addresses) return addresses.error();
  phase_ = "connecting to " + host + " port " + std::to_string(port);
  auto socket = SocketStream::connect(*addresses, host, port, deadline_);
  if (!socket) return socket.error();
  return std::unique_ptr<ByteStream>(std::move(socket).value());
}

HttpsResult<std::unique_ptr<ByteStream>> Transfer::tunnel(std::unique_ptr<ByteStream> to_proxy, const Url &proxy,
                                                          const Url &url) {
  phase_ = "waiting for the proxy's tunnel to " + authority(url, kHttpsPort);
  std::string request = "CONNECT " + authority(url, kHttpsPort) + " HTTP/1.1\r\nHost: " +
                        authority(url, kHttpsPort) + "\r\nUser-Agent: " + user_agent() + "\r\n";
  // The credentials go to the proxy in this CONNECT head; the GET that hop later sends through the
  // tunnel does not carry them.
  if (proxy.has_userinfo) {
    const std::string credentials = proxy.user + ":" + proxy.password;
    request += "Proxy-Authorization: Basic " +
               base64_encode(std::span(reinterpret_cast<const std::uint8_t *>(credentials.data()), credentials.size())) +
               "\r\n";
  }
  request += "\r\n";
  if (auto st = to_proxy->write_all(request, deadline_); !st) return st.error();
  ResponseReader reader(*to_proxy);
  auto head = reader.read_head(deadline_);
  if (!head) return head.error();
  // Any 2xx opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and fails. The proxy's status
  // is not put into status_, so a refusal counts as Sent.
  if (head->status / 100 != 2) {
    return https_failure(HttpsFailureKind::Tunnel, "the proxy answered CONNECT with status " + std::to_string(head->status));
  }
  // In TLS the client speaks first, so nothing should follow the head yet. Bytes already held by
  // reader would also be lost with it, as the handshake reads from to_proxy directly.
  if (reader.buffered() != 0) {
    return https_failure(HttpsFailureKind::Tunnel, "the proxy sent data before the tunnel's TLS handshake");
  }
  return to_proxy;
}

HttpsResult<Transfer::Hop> Transfer::hop(const Url &url, const std::optional<Url> &proxy) {
  HttpsResult<std::unique_ptr<ByteStream>> stream =
      proxy ? connect(proxy->host, proxy_port(*proxy), PeerRole::Proxy)
            : connect(url.host, url.port_or(kHttpsPort), PeerRole::Server);
  if (!stream) return stream.error();
  if (proxy) {
    if (proxy->scheme == "https") {
      phase_ = "in the TLS handshake with the proxy " + proxy->host;
      // This handshake checks the certificate for the proxy's name. The one with the site runs
      // later, inside the tunnel, and checks for the site's name.
      auto tls = TlsStream::connect(*tls_, std::move(stream).value(), proxy->host, deadline_);
      if (!tls) return tls.error();
      stream = std::unique_ptr<ByteStream>(std::move(tls).value());
    }
    stream = tunnel(std::move(stream).value(), *proxy, url);
    if (!stream) return stream.error();
  }
  phase_ = "in the TLS handshake with " + url.host;
  auto tls = TlsStream::connect(*tls_, std::move(stream).value(), url.host, deadline_);
  if (!tls) return tls.error();
  // tls is local, so the connection goes away when hop returns; this fits the "Connection: close"
  // in the request and gives each hop its own connection.
  ByteStream &s = **tls;

  phase_ = "sending the request";
  const std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + host_header(url, kHttpsPort) +
                              "\r\nUser-Agent: " + user_agent() +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (auto st = s.write_all(request, deadline_); !st) return st.error();
  phase_ = "waiting for the answer";
  ResponseReader reader(s);
  auto head = reader.read_head(deadline_);
  if (!head) return head.error();
  // Set before the body is read, because it moves a later failure from Sent to Body.
  status_ = head->status;
  Hop out{std::move(head).value(), {}};
  // run only needs the Location of such an answer, so its body is left unread. A redirect status
  // without a Location is final and is read in full.
  if (is_redirect(out.head.status) && out.head.field("location")) return out;
  phase_ = "reading the body";
  auto body = reader.read_body(out.head, deadline_);
  if (!body) return body.error();
  out.body = std::move(body).value();
  return out;
}

// Called for each hop, since the environment's answer depends on the host and a redirect may lead
// to one that no_proxy covers. A given proxy wins over the environment and applies to every host.
HttpsResult<std::optional<Url>> Transfer::proxy_for(const Url &url, const std::optional<std::string> &given) {
  std::string text;
  std::string from = "the proxy";
  if (given) {
    text = *given;
  } else if (auto env = environment_proxy(url.host)) {
    text = env->value;
    // A bad setting is then reported under the name of the variable that holds it.
    from = env->variable;
  } else {
    return std::optional<Url>{};
  }
  std::string why;
  auto normal = proxy_url(text, &why);
  if (!normal) return https_failure(HttpsFailureKind::BadProxy, from + ": " + why);
  // proxy_url has parsed this same text already but returns only a string; this parse yields the
  // parts.
  auto proxy = parse_url(*normal);
  if (!proxy) return https_failure(HttpsFailureKind::BadProxy, from + ": " + proxy.error().detail);
  return std::optional<Url>(std::move(proxy).value());
}

HttpsOutcome Transfer::run(const std::string &url_text, const std::optional<std::string> &proxy) {
  auto url = parse_url(url_text);
  if (!url) return failed(url.error());
  if (url->scheme != "https") return failed(https_failure(HttpsFailureKind::Protocol, "\"" + url->scheme + "\" is not https"));
  auto tls = TlsContext::from_environment();
  if (!tls) return failed(tls.error());
  tls_ = std::move(tls).value();
  Url current = std::move(url).value();
  for (int redirects = 0;; ++redirects) {
    // Credentials in a URL would go to whichever host a redirect names.
    if (current.has_userinfo) {
      return failed(https_failure(HttpsFailureKind::BadUrl, "user information in the URL is not supported"));
    }
    // Forgets the previous hop's answer; otherwise a connection that fails after a redirect would
    // count as Body.
    status_ = 0;
    auto via = proxy_for(current, proxy);
    if (!via) return failed(via.error());
    auto answer = hop(current, *via);
    if (!answer) return failed(answer.error());
    const std::string *location = answer->head.field("location");
    // Any other status, 404 included, is an answer and not a failure; judging it is left to the
    // caller.
    if (!is_redirect(answer->head.status) || !location) {
      HttpsOutcome out;
      out.stage = HttpsOutcome::Stage::Answered;
      out.status = answer->head.status;
      out.body = std::move(answer->body);
      return out;
    }
    if (redirects == kMaxRedirects) {
      return failed(https_failure(HttpsFailureKind::TooManyRedirects,
                                  "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"));
    }
    // Resolved against the URL of the hop that answered, not the first one. location points into
    // answer, so it is valid only within this pass of the loop.
    auto next = resolve_reference(current, *location);
    if (!next) return failed(https_failure(HttpsFailureKind::BadUrl, "Location: " + next.error().detail));
    if (next->scheme != "https") {
      // The site text must never travel in the clear, not even after a redirect.
      return failed(https_failure(HttpsFailureKind::Protocol,
                                  "the redirect to " + display_url(*next) + " is not https"));
    }
    current = std::move(next).value();
  }
}

}  // namespace

std::string_view reason_of(HttpsFailureKind kind) {
  switch (kind) {
// Expands to one case for each entry of VN_HTTPS_FAILURES, so a kind and its reason are kept
// together in that list.
#define VN_HTTPS_FAILURE_REASON_(name, reason) \
  case HttpsFailureKind::name:                 \
    return reason;
    VN_HTTPS_FAILURES(VN_HTTPS_FAILURE_REASON_)
#undef VN_HTTPS_FAILURE_REASON_
  }
  // Reached only by a value that matches no listed kind.
  return "HTTPS failure";
}

std::string HttpsFailure::text() const {
  std::string out(reason_of(kind));
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::optional<std::string> proxy_url(std::string_view text, std::string *why) {
  std::string url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    url = "http://" + std::string(text);
  } else {
    std::string scheme = ascii_lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
      if (why) *why = "unsupported proxy scheme \"" + scheme + "\"";
      return std::nullopt;
    }
    url = scheme + std::string(text.substr(sep));
  }
  // Parsed just as a check: the returned text keeps its user information and escapes as written,
  // with only the scheme put in lower case.
  auto parsed = parse_url(url);
  if (!parsed) {
    if (why) *why = parsed.error().detail;
    return std::nullopt;
  }
  return url;
}

std::string redact_proxy(std::string_view text) {
  auto start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

HttpsOutcome https_get(const std::string &url, const std::optional<std::string> &proxy,
                       std::chrono::milliseconds timeout) {
  // Each call has its own Transfer, so deadline_, phase_ and status_ are not shared between calls.
  Transfer transfer(timeout);
  return transfer.run(url, proxy);
}

}  // namespace velvona::detail
