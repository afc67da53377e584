#include "commands/external_agent/connections/connection_info.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "commands/external_agent/broker/mcp_bridge.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/toml.hpp"
#include "commands/external_agent/session/session.hpp"
#include "platform/process/process_tree.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMcpBridgeFlag = kExternalAgentMcpFlag;

std::string path_text(const fs::path& path) {
  return utf8::decode_lossy(path.native());
}
}  // namespace

std::string codex_client_config(std::string_view executable, std::string_view descriptor) {
  std::string out = "[mcp_servers.velmora]\n";
  out += "command = " + toml_quote(executable) + "\n";
  out += "args = [\"" + std::string(kMcpBridgeFlag) + "\", " + toml_quote(descriptor) + "]\n";
  out += "startup_timeout_sec = 10\n";
  out += "tool_timeout_sec = 3600\n";
  // Every canvas call is put to the user by the application itself, so Codex runs it without
  // asking again; `codex exec`, which cannot ask, would otherwise cancel it.
  out += "default_tools_approval_mode = \"approve\"\n";
  return out;
}

std::expected<std::string, ExternalAgentError> claude_client_config(std::string_view executable,
                                                                    std::string_view descriptor) {
  // Built in the sorted member order; the writer keeps insertion order.
  Json server = Json::object();
  server["args"] = Json::array({std::string(kMcpBridgeFlag), std::string(descriptor)});
  server["command"] = std::string(executable);
  server["env"] = Json::object();
  server["type"] = "stdio";
  Json servers = Json::object();
  servers["velmora"] = std::move(server);
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  try {
    return root.dump(2);
  } catch (const std::exception&) {
    return std::unexpected(
        agent_error(AgentErrorCode::ProcessError, "Failed to encode Claude Code MCP config."));
  }
}

std::string_view connection_status(std::uint64_t now_ms, std::uint64_t expires_at,
                                   std::uint64_t first_activity_at) {
  if (now_ms >= expires_at) return "expired";
  if (first_activity_at != 0) return "connected";
  return "ready";
}

std::expected<fs::path, std::string> startable_executable_path(const fs::path& link_target) {
  // Linux names an executable that was replaced or removed on disk "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string& text = link_target.native();
  if (!text.ends_with(kDeleted) || process::is_executable_file(link_target)) return link_target;
  fs::path now_there = text.substr(0, text.size() - kDeleted.size());
  if (process::is_executable_file(now_there)) return now_there;
  return std::unexpected(path_text(now_there) +
                         " was removed from disk and no program is there to start now");
}

std::expected<fs::path, std::string> running_executable_path() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(process::os_error_text(ec.value()));
  return startable_executable_path(path);
}

std::expected<ExternalAgentConnectionInfo, ExternalAgentError> build_connection_info(
    const ExternalAgentSession& session, std::uint64_t now_ms,
    const std::expected<fs::path, std::string>& executable) {
  if (!session.descriptor_path)
    return std::unexpected(agent_error(AgentErrorCode::SessionNotFound,
                                       "External Agent connection descriptor is unavailable."));
  if (!executable)
    return std::unexpected(
        agent_error(AgentErrorCode::ProcessError,
                    "Failed to resolve the bundled Canvas MCP executable: " + executable.error()));
  std::uint64_t first_activity = session.first_activity_at.load();
  std::uint64_t last_activity = session.last_activity_at.load();

  ExternalAgentConnectionInfo info;
  info.connection_id = session.id;
  info.status = std::string(connection_status(now_ms, session.expires_at, first_activity));
  info.project =
      ExternalAgentProjectRef{session.project_id.value_or(""), session.project_name.value_or("")};
  for (const auto& entry : session.tool_manifest) info.scope.push_back(entry.first);
  std::sort(info.scope.begin(), info.scope.end());
  info.created_at = session.created_at;
  info.expires_at = session.expires_at;
  if (first_activity != 0) info.connected_at = first_activity;
  if (last_activity != 0) info.last_activity_at = last_activity;
  info.call_count = session.call_count.load();

  std::string exe = path_text(*executable);
  std::string descriptor = path_text(*session.descriptor_path);
  info.descriptor_path = descriptor;
  auto claude = claude_client_config(exe, descriptor);
  if (!claude) return std::unexpected(claude.error());
  info.configs = ExternalAgentClientConfigs{
      ExternalAgentClientConfig{"toml", codex_client_config(exe, descriptor),
                                std::string(kCodexConfigDestinationMacos),
                                std::string(kCodexConfigDestinationWindows)},
      ExternalAgentClientConfig{"json", std::move(*claude),
                                std::string(kClaudeConfigDestinationMacos),
                                std::string(kClaudeConfigDestinationWindows)}};
  return info;
}

}  // namespace velmora::agent
