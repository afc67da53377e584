#pragma once
// The maker's server configuration: the current version, its installers, the change log and a
// few texts for the page. Fetched anew on every call; nothing is kept.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/update/limits.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"

namespace velmora::update {

struct ServerConfigContactInfo {
  std::optional<std::string> qq, wechat, email;
  static std::expected<ServerConfigContactInfo, std::string> read(const Json& value);
  Json to_json() const;
};

struct ServerConfigUseWarning {
  std::optional<std::string> description;
  static std::expected<ServerConfigUseWarning, std::string> read(const Json& value);
  Json to_json() const;
};

struct ServerConfigApp {
  std::optional<Json> contactUs, aboutUs;  // passed on as received
  std::optional<ServerConfigUseWarning> useWarning;
  std::optional<ServerConfigContactInfo> contactUs1, contactUs2, contactUs3;
  static std::expected<ServerConfigApp, std::string> read(const Json& value);
  Json to_json() const;
};

struct ServerConfigDownloads {
  std::optional<std::string> win_msi, win_exe, mac;
  static std::expected<ServerConfigDownloads, std::string> read(const Json& value);
  Json to_json() const;
};

struct ServerConfig {
  std::string version;
  ServerConfigDownloads downloads;
  std::optional<std::string> changelog;
  std::optional<ServerConfigApp> app;
  static std::expected<ServerConfig, std::string> read(const Json& value);
  Json to_json() const;
};

struct ServerConfigResponse {
  bool success = false;
  std::optional<ServerConfig> data;
  static std::expected<ServerConfigResponse, std::string> read(const Json& value);
};

// The service's address: the build setting, or VELMORA_SERVER_CONFIG_BASE_URL where tests set it
// to a loopback http origin (any other value of it is ignored).
bool is_loopback_http_origin(std::string_view text);
std::string server_config_base_url();

// GET <base>/api/server-config and its payload, or the error text of the command.
std::expected<ServerConfig, std::string> fetch_server_config_from(
    std::string_view base_url, const http::ClientOptions& extra = {});

CommandResult fetch_server_config();

}  // namespace velmora::update
