#pragma once
// What the interface learns about the current connection: its status, times, counters and tool
// names, and the two configuration texts the user pastes into an agent of their own, each
// starting this executable as "<exe> --external-agent-mcp <descriptor>". Built anew on every call.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "commands/external_agent/protocol/toml.hpp"

namespace velmora::agent {

class ExternalAgentSession;

inline constexpr std::string_view kCodexConfigDestinationMacos = "~/.codex/config.toml";
inline constexpr std::string_view kCodexConfigDestinationWindows =
    "%USERPROFILE%\\.codex\\config.toml";
inline constexpr std::string_view kClaudeConfigDestinationMacos =
    "~/.claude.json (project mcpServers entry)";
inline constexpr std::string_view kClaudeConfigDestinationWindows =
    "%USERPROFILE%\\.claude.json (project mcpServers entry)";

// The [mcp_servers.velmora] table for Codex: five lines, each ended by a line feed.
std::string codex_client_config(std::string_view executable, std::string_view descriptor);
// {"mcpServers":{"velmora":{...}}} for Claude Code, indented by two spaces, members sorted, no
// final line feed.
std::expected<std::string, ExternalAgentError> claude_client_config(std::string_view executable,
                                                                    std::string_view descriptor);

// expired from `expires_at` on (whatever the activity), else connected once the broker has
// accepted a request, else ready.
std::string_view connection_status(std::uint64_t now_ms, std::uint64_t expires_at,
                                   std::uint64_t first_activity_at);

// The path from which the running program can be started now: the path of the running
// executable, or, once that file was replaced on disk (a package upgrade), the program now at that
// path. Fails when nothing can be started there any more.
std::expected<std::filesystem::path, std::string> running_executable_path();
// The same for a target of /proc/self/exe.
std::expected<std::filesystem::path, std::string> startable_executable_path(
    const std::filesystem::path& link_target);

// The info of a connection session at `now_ms` with the given executable path (or the reason it
// is unknown). Reads the record only.
std::expected<ExternalAgentConnectionInfo, ExternalAgentError> build_connection_info(
    const ExternalAgentSession& session, std::uint64_t now_ms,
    const std::expected<std::filesystem::path, std::string>& executable);

}  // namespace velmora::agent
