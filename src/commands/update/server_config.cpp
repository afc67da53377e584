#include "commands/update/server_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/record_table.hpp"
#include "util/url.hpp"

#ifndef VELMORA_SERVER_CONFIG_BASE_URL
#define VELMORA_SERVER_CONFIG_BASE_URL "https://quillmoor.invalid"
#endif

namespace velmora::update {
namespace {

constexpr std::string_view kConfigPath = "/api/server-config";

std::string decode_failure(std::string_view cause) {
  return fmt::format("failed to decode server config response: {}", cause);
}

using Contact = ServerConfigContactInfo;
constexpr record::Table kContact{
    "ServerConfigContactInfo",
    record::optional("qq", &Contact::qq),
    record::optional("wechat", &Contact::wechat),
    record::optional("email", &Contact::email),
};

using UseWarning = ServerConfigUseWarning;
constexpr record::Table kUseWarning{
    "ServerConfigUseWarning",
    record::optional("description", &UseWarning::description),
};

using App = ServerConfigApp;
constexpr record::Table kApp{
    "ServerConfigApp",
    record::optional("contactUs", &App::contactUs),
    record::optional("aboutUs", &App::aboutUs),
    record::optional("useWarning", &App::useWarning),
    record::optional("contactUs1", &App::contactUs1),
    record::optional("contactUs2", &App::contactUs2),
    record::optional("contactUs3", &App::contactUs3),
};

using Downloads = ServerConfigDownloads;
constexpr record::Table kDownloads{
    "ServerConfigDownloads",
    record::optional("win_msi", &Downloads::win_msi),
    record::optional("win_exe", &Downloads::win_exe),
    record::optional("mac", &Downloads::mac),
};

constexpr record::Table kConfig{
    "ServerConfig",
    record::required("version", &ServerConfig::version),
    record::required("downloads", &ServerConfig::downloads),
    record::optional("changelog", &ServerConfig::changelog),
    record::optional("app", &ServerConfig::app),
};

using Response = ServerConfigResponse;
constexpr record::Table kResponse{
    "ServerConfigResponse",
    record::required("success", &Response::success),
    record::optional("data", &Response::data),
};

}  // namespace

std::expected<ServerConfigContactInfo, std::string> ServerConfigContactInfo::read(
    const Json& value) {
  return kContact.read(value);
}

Json ServerConfigContactInfo::to_json() const {
  return kContact.write(*this);
}

std::expected<ServerConfigUseWarning, std::string> ServerConfigUseWarning::read(const Json& value) {
  return kUseWarning.read(value);
}

Json ServerConfigUseWarning::to_json() const {
  return kUseWarning.write(*this);
}

std::expected<ServerConfigApp, std::string> ServerConfigApp::read(const Json& value) {
  auto out = kApp.read(value);
  if (!out) return out;
  if (out->contactUs) out->contactUs = sort_keys(*out->contactUs);
  if (out->aboutUs) out->aboutUs = sort_keys(*out->aboutUs);
  return out;
}

Json ServerConfigApp::to_json() const {
  return kApp.write(*this);
}

std::expected<ServerConfigDownloads, std::string> ServerConfigDownloads::read(const Json& value) {
  return kDownloads.read(value);
}

Json ServerConfigDownloads::to_json() const {
  return kDownloads.write(*this);
}

std::expected<ServerConfig, std::string> ServerConfig::read(const Json& value) {
  return kConfig.read(value);
}

Json ServerConfig::to_json() const {
  return kConfig.write(*this);
}

std::expected<ServerConfigResponse, std::string> ServerConfigResponse::read(const Json& value) {
  return kResponse.read(value);
}

// The override is for tests: it is taken only when it names this machine's loopback interface, so
// no environment can send the update check to another host.
bool is_loopback_http_origin(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || url->scheme != "http") return false;
  return url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
}

std::string server_config_base_url() {
  if (const char* value = std::getenv("VELMORA_SERVER_CONFIG_BASE_URL");
      value && *value && is_loopback_http_origin(value))
    return value;
  return VELMORA_SERVER_CONFIG_BASE_URL;
}

std::expected<ServerConfig, std::string> fetch_server_config_from(
    std::string_view base_url, const http::ClientOptions& extra) {
  http::ClientOptions options = extra;
  options.limits.total_timeout = kServerConfigTimeout;
  options.max_redirects = 10;
  http::Client client(std::move(options));

  std::string body;
  http::StreamHandlers handlers;
  handlers.max_body_bytes = kMaxServerConfigBytes;
  int status = 0;
  handlers.on_head = [&](const http::ResponseHead& head) { status = head.status; };
  // The body of a failed reply is not kept.
  handlers.on_piece = [&](std::string_view piece) {
    if (status < 200 || status > 299) return false;
    body.append(piece);
    return true;
  };
  auto outcome =
      client.stream(http::Request::get(fmt::format("{}{}", base_url, kConfigPath)), handlers);
  if (!outcome) return std::unexpected("server config request failed: " + outcome.error().message);
  if (status < 200 || status > 299)
    return std::unexpected(
        fmt::format("server config returned status {}", http::status_line(status)));
  if (outcome->body_error) return std::unexpected(decode_failure(outcome->body_error->message));

  auto json = http::parse_reply_json(body);
  if (!json) return std::unexpected(decode_failure(json.error()));
  auto response = ServerConfigResponse::read(*json);
  if (!response) return std::unexpected(decode_failure(response.error()));
  if (!response->success)
    return std::unexpected(std::string("server config response indicates failure"));
  if (!response->data) return std::unexpected(std::string("server config data is empty"));
  return std::move(*response->data);
}

CommandResult fetch_server_config() {
  auto config = fetch_server_config_from(server_config_base_url());
  if (!config) return fail(config.error());
  return config->to_json();
}

}  // namespace velmora::update
