#pragma once
// The network route of a request: "system" (the proxy settings of the environment), "direct" (no
// proxy) or "custom-proxy" (one proxy that the user gives). Generation jobs store it; media
// downloads and the HTTP bridge send over it.
#include <expected>
#include <optional>
#include <string_view>

namespace velmora::network {

enum class Route { System, Direct, CustomProxy };

// "system", "direct", "custom-proxy".
std::string_view route_name(Route route);

// The route of exactly this word: no trimming, letter case counts.
std::optional<Route> route_named(std::string_view word);

// A route as the interface sends it: surrounding white space is ignored and "" is "system". The
// error is the trimmed text, which each caller words in its own message.
std::expected<Route, std::string_view> parse_route(std::string_view text);

}  // namespace velmora::network
