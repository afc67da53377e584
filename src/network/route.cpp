/*
 * Converts routes to words and back. route_named compares against route_name, so each spelling
 * exists once.
 */
#include "network/route.hpp"

#include "util/utf8.hpp"

namespace velmora::network {

std::string_view route_name(Route route) {
  switch (route) {
    case Route::System:
      return "system";
    case Route::Direct:
      return "direct";
    case Route::CustomProxy:
      return "custom-proxy";
  }
  return "system";
}

std::optional<Route> route_named(std::string_view word) {
  // A new route must be added to this list as well as to the switch.
  for (Route route : {Route::System, Route::Direct, Route::CustomProxy})
    if (word == route_name(route)) return route;
  return std::nullopt;
}

std::expected<Route, std::string_view> parse_route(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return Route::System;
  if (auto route = route_named(trimmed)) return *route;
  // The error is a view that owns nothing, so `text` must outlive it.
  return std::unexpected(trimmed);
}

}  // namespace velmora::network
