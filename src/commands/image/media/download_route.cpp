#include "commands/image/media/download_route.hpp"

#include "util/record.hpp"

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

std::expected<network::Route, std::string> parse_media_network_route(std::string_view route) {
  auto parsed = network::parse_route(route);
  if (!parsed)
    return std::unexpected("Unsupported media network route: " + std::string(parsed.error()));
  return *parsed;
}

}  // namespace velmora::media
