#pragma once
// Where the built-in image clients send their requests and how long a request may stall.
//
// Each base URL is the service's public API origin unless an environment variable names another
// origin (scheme, host and optional port, no trailing slash), as tests and local stand-ins do:
// VELMORA_PPIO_BASE_URL, VELMORA_KIE_BASE_URL, VELMORA_KIE_UPLOAD_BASE_URL, VELMORA_FAL_BASE_URL,
// VELMORA_GRSAI_BASE_URL. A value that is not such an origin is refused with a warning.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/http_client.hpp"

namespace velmora::providers {

inline constexpr std::string_view kDefaultPpioBaseUrl = "https://api.ppinfra.com";
inline constexpr std::string_view kDefaultKieBaseUrl = "https://api.kie.ai";
inline constexpr std::string_view kDefaultKieUploadBaseUrl = "https://kieai.redpandaai.co";
inline constexpr std::string_view kDefaultFalBaseUrl = "https://queue.fal.run";
inline constexpr std::string_view kDefaultGrsaiBaseUrl = "https://api.grsai.com";

// Waits between the polls of a one-call generation; tests put in one that returns at once.
using PollSleeper = std::function<void(std::chrono::nanoseconds)>;

struct ProviderSettings {
  std::string ppio_base_url{kDefaultPpioBaseUrl};
  std::string kie_base_url{kDefaultKieBaseUrl};
  std::string kie_upload_base_url{kDefaultKieUploadBaseUrl};
  std::string fal_base_url{kDefaultFalBaseUrl};
  std::string grsai_base_url{kDefaultGrsaiBaseUrl};
  // The HTTP client every provider uses: a connect time-out of 30 s and an abort when less than
  // 1 byte per second moves for 120 s, so a dead connection ends instead of hanging a job.
  http::ClientOptions http = provider_client_options();
  // Empty: the polling thread sleeps for the client's interval.
  PollSleeper poll_sleep;

  // The defaults with the base-URL variables of the environment applied.
  static ProviderSettings from_environment();
  static http::ClientOptions provider_client_options();
};

// True for "http://host", "https://host:port" and the like: a scheme, a host (name, IPv4 or
// bracketed IPv6) and an optional port, with nothing after it.
bool is_plain_origin(std::string_view text);

}  // namespace velmora::providers
