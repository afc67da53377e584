#include "commands/update/server_config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/record.hpp"
#include "util/url.hpp"

#ifndef VELMORA_SERVER_CONFIG_BASE_URL
#define VELMORA_SERVER_CONFIG_BASE_URL "https://quillmoor.invalid"
#endif

namespace velmora::update {
namespace {

constexpr std::string_view kConfigPath = "/api/server-config";

template <class T>
Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (requires { value->to_json(); })
    return value->to_json();
  else
    return Json(*value);
}

std::string decode_failure(std::string_view cause) {
  return fmt::format("failed to decode server config response: {}", cause);
}

}  // namespace

std::expected<ServerConfigContactInfo, std::string> ServerConfigContactInfo::read(
    const Json& value) {
  ServerConfigContactInfo out;
  record::RecordReader r(value, "ServerConfigContactInfo", 3);
  r.optional("qq", out.qq).optional("wechat", out.wechat).optional("email", out.email);
  return r.finish(std::move(out));
}

Json ServerConfigContactInfo::to_json() const {
  Json out = Json::object();
  out["qq"] = optional_json(qq);
  out["wechat"] = optional_json(wechat);
  out["email"] = optional_json(email);
  return out;
}

std::expected<ServerConfigUseWarning, std::string> ServerConfigUseWarning::read(const Json& value) {
  ServerConfigUseWarning out;
  record::RecordReader r(value, "ServerConfigUseWarning", 1);
  r.optional("description", out.description);
  return r.finish(std::move(out));
}

Json ServerConfigUseWarning::to_json() const {
  Json out = Json::object();
  out["description"] = optional_json(description);
  return out;
}

std::expected<ServerConfigApp, std::string> ServerConfigApp::read(const Json& value) {
  ServerConfigApp out;
  record::RecordReader r(value, "ServerConfigApp", 6);
  r.optional("contactUs", out.contactUs)
      .optional("aboutUs", out.aboutUs)
      .optional("useWarning", out.useWarning)
      .optional("contactUs1", out.contactUs1)
      .optional("contactUs2", out.contactUs2)
      .optional("contactUs3", out.contactUs3);
  auto done = r.finish();
  if (!done) return std::unexpected(done.error());
  if (out.contactUs) out.contactUs = sort_keys(*out.contactUs);
  if (out.aboutUs) out.aboutUs = sort_keys(*out.aboutUs);
  return out;
}

Json ServerConfigApp::to_json() const {
  Json out = Json::object();
  out["contactUs"] = optional_json(contactUs);
  out["aboutUs"] = optional_json(aboutUs);
  out["useWarning"] = optional_json(useWarning);
  out["contactUs1"] = optional_json(contactUs1);
  out["contactUs2"] = optional_json(contactUs2);
  out["contactUs3"] = optional_json(contactUs3);
  return out;
}

std::expected<ServerConfigDownloads, std::string> ServerConfigDownloads::read(const Json& value) {
  ServerConfigDownloads out;
  record::RecordReader r(value, "ServerConfigDownloads", 3);
  r.optional("win_msi", out.win_msi).optional("win_exe", out.win_exe).optional("mac", out.mac);
  return r.finish(std::move(out));
}

Json ServerConfigDownloads::to_json() const {
  Json out = Json::object();
  out["win_msi"] = optional_json(win_msi);
  out["win_exe"] = optional_json(win_exe);
  out["mac"] = optional_json(mac);
  return out;
}

std::expected<ServerConfig, std::string> ServerConfig::read(const Json& value) {
  ServerConfig out;
  record::RecordReader r(value, "ServerConfig", 4);
  r.required("version", out.version)
      .required("downloads", out.downloads)
      .optional("changelog", out.changelog)
      .optional("app", out.app);
  return r.finish(std::move(out));
}

Json ServerConfig::to_json() const {
  Json out = Json::object();
  out["version"] = version;
  out["downloads"] = downloads.to_json();
  out["changelog"] = optional_json(changelog);
  out["app"] = optional_json(app);
  return out;
}

std::expected<ServerConfigResponse, std::string> ServerConfigResponse::read(const Json& value) {
  ServerConfigResponse out;
  record::RecordReader r(value, "ServerConfigResponse", 2);
  r.required("success", out.success).optional("data", out.data);
  return r.finish(std::move(out));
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
