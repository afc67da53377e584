/*
 * Reads the network route settings of a media request from JSON and converts route names to enum
 * values and back. MediaNetworkRouteDto::read keeps the route as plain text;
 * parse_media_network_route judges it later, so an unknown route passes the first step and fails
 * in the second.
 */
#include "commands/image/media/network_route.hpp"

#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::media {

std::expected<MediaNetworkRouteDto, std::string> MediaNetworkRouteDto::read(const Json& value) {
  MediaNetworkRouteDto dto;
  record::RecordReader reader(value, "MediaNetworkRouteDto", 3);
  reader.refuse_repeated_members()
      .required("route", dto.route)
      .optional("customProxyUrl", dto.custom_proxy_url)
      .optional("configuredProviderOrigin", dto.configured_provider_origin);
  return reader.finish(std::move(dto));
}

std::string_view route_label(MediaRoute route) {
  switch (route) {
    case MediaRoute::System:
      return "system";
    case MediaRoute::Direct:
      return "direct";
    case MediaRoute::CustomProxy:
      return "custom-proxy";
  }
  // Reached only by a value outside the enumerators.
  return "system";
}

std::expected<MediaRoute, std::string> parse_media_network_route(std::string_view route) {
  std::string_view trimmed = utf8::trim_white_space(route);
  // A blank route means the system route. Names are compared with their letter case, so "Direct"
  // is refused.
  if (trimmed.empty() || trimmed == "system") return MediaRoute::System;
  if (trimmed == "direct") return MediaRoute::Direct;
  if (trimmed == "custom-proxy") return MediaRoute::CustomProxy;
  return std::unexpected("Unsupported media network route: " + std::string(trimmed));
}

}  // namespace velmora::media
