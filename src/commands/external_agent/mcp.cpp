#include "commands/external_agent/mcp.hpp"

namespace velmora {

bool is_external_agent_mcp_invocation(std::span<const std::string_view> args) {
  return args.size() >= 2 && args[1] == kExternalAgentMcpFlag;
}

std::expected<void, std::string> run_external_agent_mcp_bridge(std::span<const std::string_view>) {
  return std::unexpected("the Canvas MCP bridge is not available in this build");
}

}  // namespace velmora
