/*
 * Validates in order: the URL must parse, then have an accepted scheme and a host, then be usable
 * by the HTTP client. The first failing step decides the message.
 */
#include "network/proxy_url.hpp"

#include "util/url.hpp"

namespace velmora::network {

std::expected<http::Proxy, std::string> validate_custom_proxy_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return std::unexpected(std::string("customProxyUrl must be a valid HTTP or HTTPS URL"));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return std::unexpected(
        std::string("customProxyUrl must use http:// or https:// and include a host"));
  auto proxy = http::Proxy::through(*url);
  if (!proxy) return std::unexpected(std::string("customProxyUrl could not be configured"));
  return std::move(*proxy);
}

}  // namespace velmora::network
