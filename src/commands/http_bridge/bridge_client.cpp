#include "commands/http_bridge/bridge_client.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/http_bridge/limits.hpp"

namespace velmora::http_bridge {
namespace {

// The settings every client of the bridge has.
constexpr std::chrono::seconds kTcpKeepalive{60};

http::ClientOptions bridge_client_options() {
  http::ClientOptions options;
  options.max_redirects = kMaxRedirects;
  options.pooled_idle_time = kIdleConnectionTimeout;
  options.tcp_keepalive = kTcpKeepalive;
  return options;
}

}  // namespace

BridgeClients::BridgeClients() : network::ClientCache(bridge_client_options()) {}

std::expected<network::SharedClient, std::string> select_custom_http_client(
    BridgeClients& clients, const std::optional<std::string>& network_route,
    const std::optional<std::string>& custom_proxy_url) {
  auto route = network::parse_route(network_route ? std::string_view(*network_route) : "system");
  if (!route) return std::unexpected(fmt::format("Unsupported network route: {}", route.error()));
  auto client = clients.client(*route, custom_proxy_url);
  if (client) return std::move(*client);
  switch (client.error().kind) {
    case network::ClientFailure::Kind::NoProxyUrl:
      return std::unexpected(std::string("custom-proxy route requires customProxyUrl"));
    case network::ClientFailure::Kind::BadProxyUrl:
      return std::unexpected(std::move(client.error().text));
    case network::ClientFailure::Kind::NotBuilt:
      break;
  }
  // The bridge builds its clients from options, which never fails; the shared routes are worded
  // like the custom one all the same, so no request goes out over a client of another route.
  std::string_view which = *route == network::Route::System   ? "default"
                           : *route == network::Route::Direct ? "no-proxy"
                                                              : "custom proxy";
  return std::unexpected(fmt::format("Failed to build {} client: {}", which, client.error().text));
}

}  // namespace velmora::http_bridge
