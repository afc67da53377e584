#include "commands/http/network_route.hpp"

#include <chrono>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velmora::http_bridge {
namespace {

// The settings every client of the bridge has.
constexpr std::chrono::seconds kIdleConnectionTimeout{90};
constexpr std::chrono::seconds kTcpKeepalive{60};
constexpr int kMaxRedirects = 10;

http::Client make_client(http::Proxy proxy) {
  http::ClientOptions options;
  options.proxy = std::move(proxy);
  options.max_redirects = kMaxRedirects;
  options.pooled_idle_time = kIdleConnectionTimeout;
  options.tcp_keepalive = kTcpKeepalive;
  return http::Client(std::move(options));
}

// Building a client cannot fail, so the direct route never falls back to a proxied client.
const http::Client& default_http_client() {
  static const http::Client client = make_client(http::Proxy::system());
  return client;
}

const http::Client& no_proxy_http_client() {
  static const http::Client client = make_client(http::Proxy::none());
  return client;
}

}  // namespace

std::expected<http::Client, std::string> select_custom_http_client(
    const std::optional<std::string>& network_route,
    const std::optional<std::string>& custom_proxy_url) {
  std::string route(utf8::trim_white_space(network_route.value_or("system")));
  if (route.empty() || route == "system") return default_http_client();
  if (route == "direct") return no_proxy_http_client();
  if (route == "custom-proxy") {
    std::string_view proxy_url =
        custom_proxy_url ? utf8::trim_white_space(*custom_proxy_url) : std::string_view();
    if (proxy_url.empty())
      return std::unexpected(std::string("custom-proxy route requires customProxyUrl"));
    auto proxy = http::validate_custom_proxy_url(proxy_url);
    if (!proxy) return std::unexpected(proxy.error());
    return make_client(std::move(*proxy));
  }
  return std::unexpected(fmt::format("Unsupported network route: {}", route));
}

}  // namespace velmora::http_bridge
