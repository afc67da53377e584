#pragma once
// The HTTP client of a bridge request, chosen by its network route.
#include <expected>
#include <optional>
#include <string>

#include "network/client_cache.hpp"

namespace velmora::http_bridge {

// The clients of the bridge's requests, one value of the application's managed state: redirects
// followed, pooled connections and TCP keep-alive.
class BridgeClients : public network::ClientCache {
 public:
  BridgeClients();
};

// The client for a route: the two shared clients for "system" (also an absent or blank route) and
// "direct", created on first use and kept as long as `clients`, or a new client through the
// checked custom proxy. `customProxyUrl` is only looked at on the route "custom-proxy".
std::expected<network::SharedClient, std::string> select_custom_http_client(
    BridgeClients& clients, const std::optional<std::string>& network_route,
    const std::optional<std::string>& custom_proxy_url);

}  // namespace velmora::http_bridge
