#pragma once
// The executable's MCP bridge mode, started by an agent as `quillmoor --external-agent-mcp <file>`.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kExternalAgentMcpFlag = "--external-agent-mcp";

// True exactly when the first argument after the program path is "--external-agent-mcp".
bool is_external_agent_mcp_invocation(std::span<const std::string_view> args);

// Serves MCP over standard input and output until the bridge ends.
std::expected<void, std::string> run_external_agent_mcp_bridge(
    std::span<const std::string_view> args);

}  // namespace velmora
