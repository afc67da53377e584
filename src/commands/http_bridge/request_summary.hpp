#pragma once
// What the bridge's log records say about a request: never its headers or its body, only the
// host and path of its address and a few counts taken from a JSON body.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/http_bridge/http_records.hpp"

namespace velmora::http_bridge {

inline constexpr std::string_view kBridgeLogTarget = "custom_provider_http";

struct CustomHttpRequestSummary {
  std::string method;
  std::string host;   // "[invalid-host]" when the URL does not parse or has no host
  std::string path;   // without the query; "[invalid-path]" when the URL does not parse
  std::string model;  // the body's "model" text, at most 160 characters; else "[unspecified]"
  bool stream = false;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;
  std::uint64_t body_bytes = 0;  // of the compact JSON of `body`
  std::string network_route;
};

CustomHttpRequestSummary summarize_custom_http_request(const HttpRequestDto& request);

// The info record "custom provider request"; transport is "buffered" or "stream".
void log_custom_http_request(const CustomHttpRequestSummary& summary, std::string_view transport);

}  // namespace velmora::http_bridge
