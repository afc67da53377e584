#pragma once
// The network route of a media download, as the interface sends it in the `network` argument.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "network/route.hpp"
#include "util/json.hpp"

namespace velmora::media {

struct MediaNetworkRouteDto {
  std::string route;
  std::optional<std::string> custom_proxy_url;
  std::optional<std::string> configured_provider_origin;

  static std::expected<MediaNetworkRouteDto, std::string> read(const Json& value);
};

// Surrounding white space ignored, "" is "system"; "Unsupported media network route: <trimmed>"
// for any other text than the three route names.
std::expected<network::Route, std::string> parse_media_network_route(std::string_view route);

}  // namespace velmora::media
