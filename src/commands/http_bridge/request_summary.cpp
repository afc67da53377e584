#include "commands/http_bridge/request_summary.hpp"

#include "base/log.hpp"
#include "commands/http_bridge/limits.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace velmora::http_bridge {

CustomHttpRequestSummary summarize_custom_http_request(const HttpRequestDto& request) {
  CustomHttpRequestSummary summary;
  summary.method = utf8::to_upper(utf8::trim_white_space(request.method));
  if (auto url = parse_absolute_url(request.url)) {
    summary.host = url->host.empty() ? "[invalid-host]" : url->host;
    summary.path = url->path;
  } else {
    summary.host = "[invalid-host]";
    summary.path = "[invalid-path]";
  }
  summary.model = "[unspecified]";
  if (request.body && request.body->is_object()) {
    const Json& body = *request.body;
    if (auto it = body.find("model"); it != body.end() && it->is_string())
      summary.model = std::string(
          utf8::take_code_points(it->get_ref<const std::string&>(), kMaxLoggedModelChars));
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean())
      summary.stream = it->get<bool>();
    if (auto it = body.find("messages"); it != body.end() && it->is_array())
      summary.message_count = it->size();
    if (auto it = body.find("tools"); it != body.end() && it->is_array())
      summary.tool_count = it->size();
  }
  if (request.body) summary.body_bytes = dump_json(*request.body).size();
  summary.network_route =
      request.networkRoute ? std::string(utf8::trim_white_space(*request.networkRoute)) : "system";
  return summary;
}

void log_custom_http_request(const CustomHttpRequestSummary& summary, std::string_view transport) {
  log::write(
      log::Level::Info, kBridgeLogTarget, "custom provider request",
      {log::field("transport", transport), log::field("method", summary.method),
       log::field("host", summary.host), log::field("path", summary.path),
       log::field("model", summary.model), log::field("stream", summary.stream),
       log::field("message_count", summary.message_count),
       log::field("tool_count", summary.tool_count), log::field("body_bytes", summary.body_bytes),
       log::field("network_route", summary.network_route)});
}

}  // namespace velmora::http_bridge
