/*
 * Builds the clients' settings from defaults and environment variables. Each override has to pass
 * is_plain_origin, which consumes the scheme, then the host, then the port; after a refusal the
 * target keeps its default.
 */
#include "providers/service_settings.hpp"

#include <cstdlib>

#include "base/log.hpp"
#include "providers/limits.hpp"
#include "util/ascii_case.hpp"

namespace velmora::providers {
namespace {

constexpr std::string_view kProviderLog = "velmora_lib::ai";

// Leaving out '/', '?', '#' and '@' is what refuses a path, query, fragment or user name after the
// host.
bool is_host_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool is_port(std::string_view text) {
  // Five digits keep the sum at 99999 or less, so it cannot overflow. Leading zeros pass: "00080"
  // counts as 80.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

void apply_override(const char* variable, std::string& target) {
  const char* value = std::getenv(variable);
  // An unset variable is silent, while one set to an empty text fails the origin check and is
  // warned about.
  if (value == nullptr) return;
  if (is_plain_origin(value)) {
    target = value;
    return;
  }
  // The refused value is not logged: a URL may carry credentials.
  log::warn(kProviderLog,
            "ignoring {}: expected an http or https origin without a trailing slash (such as "
            "http://127.0.0.1:5000); using {}",
            variable, target);
}

}  // namespace

bool is_plain_origin(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("http://"))
    rest = text.substr(7);
  else if (text.starts_with("https://"))
    rest = text.substr(8);
  else
    return false;

  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    // A close at index 1 means empty brackets.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : rest.substr(1, close - 1))
      if (!is_ipv6_char(c)) return false;
    rest.remove_prefix(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
  } else {
    auto colon = rest.find(':');
    std::string_view host = rest.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host)
      if (!is_host_char(c)) return false;
    if (colon == std::string_view::npos) return true;
    port = rest.substr(colon + 1);
  }
  // A colon with nothing after it ends here with an empty port and is refused.
  return is_port(port);
}

http::ClientOptions ProviderSettings::provider_client_options() {
  http::ClientOptions options;
  options.limits.connect_timeout = kProviderConnectTimeout;
  options.limits.low_speed_time = kProviderStallTimeout;
  // The byte rate and the stall time work as a pair: a slow transfer that keeps moving is not cut
  // off, however long it takes.
  options.limits.low_speed_bytes = 1;
  return options;
}

ProviderSettings ProviderSettings::from_environment() {
  ProviderSettings settings;
  apply_override("VELMORA_PPIO_BASE_URL", settings.ppio_base_url);
  apply_override("VELMORA_KIE_BASE_URL", settings.kie_base_url);
  apply_override("VELMORA_KIE_UPLOAD_BASE_URL", settings.kie_upload_base_url);
  apply_override("VELMORA_FAL_BASE_URL", settings.fal_base_url);
  apply_override("VELMORA_GRSAI_BASE_URL", settings.grsai_base_url);
  return settings;
}

}  // namespace velmora::providers
