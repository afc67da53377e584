#pragma once
// Whether the user's Dreamina tool is installed and signed in, and signing it in through the
// OAuth device flow. The tool keeps the login itself; nothing is kept here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/dreamina/limits.hpp"
#include "util/json.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::dreamina {

inline constexpr std::string_view kCliNotInstalled = "Dreamina CLI is not installed.";
inline constexpr std::string_view kLoginRequired =
    "检测到 CLI 未登录，请在设置中启动 OAuth Device Flow。";
inline constexpr std::string_view kCreditUnreachable = "已确认本地登录，但积分接口暂不可达。";
inline constexpr std::string_view kNetworkUnreachable = "网络不可达，无法确认账号状态：";
inline constexpr std::string_view kBlankDeviceCode = "OAuth device_code 不能为空";
inline constexpr std::string_view kRedacted = "[redacted]";

struct DreaminaVersionInfo {
  std::optional<std::string> version, commit, build_time;
  bool operator==(const DreaminaVersionInfo&) const = default;
  Json to_json() const;
};

struct DreaminaAccountInfo {
  std::optional<std::int64_t> credits;
  std::optional<std::string> user_id, user_name, vip_level;
  bool operator==(const DreaminaAccountInfo&) const = default;
};

struct DreaminaOAuthStartFields {
  std::optional<std::string> verification_uri, user_code, device_code;
  std::optional<std::int64_t> expires_in, interval;
  bool operator==(const DreaminaOAuthStartFields&) const = default;
};

// Readers of the first JSON value of a text (no value: every field absent).
DreaminaVersionInfo parse_dreamina_version(std::string_view text);
DreaminaAccountInfo parse_dreamina_credits(std::string_view text);
// The codes and address from JSON, else from "key: value" lines; expiry and interval from JSON
// only.
DreaminaOAuthStartFields parse_dreamina_oauth_start(std::string_view text);

// The places searched for the tool, as the not-installed answer lists them.
std::string dreamina_cli_search_places();

// Every occurrence of `secret` in `text` (left to right, without overlaps) as "[redacted]".
std::string redact_text(std::string_view text, std::string_view secret);

CommandResult check_dreamina_login(AppHandle& app);
CommandResult dreamina_oauth_start(AppHandle& app);
CommandResult dreamina_oauth_check(std::string device_code,
                                   std::optional<std::uint32_t> poll_seconds, AppHandle& app);

}  // namespace velmora::dreamina
