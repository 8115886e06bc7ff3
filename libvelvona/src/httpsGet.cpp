#include "httpsGet.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "velvona/version.h"

namespace velvona::detail {

namespace {

// A site text is a few hundred bytes; anything far larger is not one and is
// cut off rather than buffered without bound.
constexpr std::size_t kMaxBody = 1 << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

struct Sink {
  std::string body;
  bool overflow = false;
};

size_t on_body(char *data, size_t size, size_t n, void *user) {
  auto *sink = static_cast<Sink *>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > kMaxBody) {
    sink->overflow = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  sink->body.append(data, len);
  return len;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char *env_nonempty(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::optional<std::string> proxy_url(std::string_view text, std::string *why) {
  std::string url;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    url = "http://" + std::string(text);
  } else {
    std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
      if (why) *why = "unsupported proxy scheme \"" + scheme + "\"";
      return std::nullopt;
    }
    url = scheme + std::string(text.substr(sep));
  }
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) {
    if (why) *why = "out of memory";
    return std::nullopt;
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    if (why) *why = curl_url_strerror(rc);
    return std::nullopt;
  }
  char *host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    curl_free(host);
    if (why) *why = "no proxy host";
    return std::nullopt;
  }
  curl_free(host);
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
  global_init();
  HttpsOutcome out;
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) {
    out.error = "cannot create an HTTP client";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  CURL *c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use SIGALRM in a threaded host
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Only HTTPS, also after a redirect: the site text must never travel in clear.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  const std::string agent = std::string("velvona/") + kVersion;
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  if (const char *ca = env_nonempty("CURL_CA_BUNDLE")) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  } else if (const char *ca2 = env_nonempty("SSL_CERT_FILE")) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca2);
  }
  if (proxy) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    out.error = curl_easy_strerror(rc);
    if (sink.overflow) {
      out.error = "response body larger than " + std::to_string(kMaxBody) + " bytes";
    } else if (errbuf[0]) {
      out.error += ": ";
      out.error += errbuf;
    }
    out.stage = status != 0 ? HttpsOutcome::Stage::Body : HttpsOutcome::Stage::Sent;
    return out;
  }
  out.stage = HttpsOutcome::Stage::Answered;
  out.status = status;
  out.body = std::move(sink.body);
  return out;
}

}  // namespace velvona::detail
