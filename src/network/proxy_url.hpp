#pragma once
// The check of a user-given proxy URL, which every "custom-proxy" route applies.
#include <expected>
#include <string>
#include <string_view>

#include "util/http_client.hpp"

namespace velmora::network {

// Checks a proxy URL (already trimmed): "customProxyUrl must be a valid HTTP or HTTPS URL" when it
// does not parse, "customProxyUrl must use http:// or https:// and include a host" for another
// scheme or no host, "customProxyUrl could not be configured" when the HTTP client cannot use it.
// The proxy carries the URL in its normal form, as the HTTP client is handed it.
std::expected<http::Proxy, std::string> validate_custom_proxy_url(std::string_view url);

}  // namespace velmora::network
