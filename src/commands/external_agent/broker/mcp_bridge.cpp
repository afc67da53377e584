/*
 * Starts the process in its bridge role: it gathers the broker config from a descriptor file or
 * the environment, then serves MCP on standard input and output until that ends.
 */
#include "commands/external_agent/broker/mcp_bridge.hpp"

#include <csignal>

#include "commands/external_agent/broker/descriptor.hpp"
#include "commands/external_agent/broker/mcp_server.hpp"
#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/protocol/events.hpp"

namespace velmora {

// The flag counts only at index 1, directly after the program's own name.
bool is_external_agent_mcp_invocation(std::span<const std::string_view> args) {
  return args.size() >= 2 && args[1] == kExternalAgentMcpFlag;
}

std::expected<void, std::string> run_external_agent_mcp_bridge(
    std::span<const std::string_view> args) {
  agent::McpBridgeConfig config;
  // A path after the flag takes precedence. If that descriptor is refused, the run ends with its
  // error and the environment is not tried.
  if (args.size() >= 3) {
    auto read = agent::read_connection_descriptor(std::string(args[2]), now_unix_millis());
    if (!read) return std::unexpected(read.error());
    config = std::move(*read);
  } else {
    // Read in a fixed order, so when several variables are missing the error names the first.
    auto broker = agent::read_required_env(agent::kBrokerAddressVar);
    if (!broker) return std::unexpected(broker.error());
    auto token = agent::read_required_env(agent::kBrokerTokenVar);
    if (!token) return std::unexpected(token.error());
    auto session = agent::read_required_env(agent::kBrokerSessionVar);
    if (!session) return std::unexpected(session.error());
    config = {std::move(*broker), std::move(*token), std::move(*session)};
  }
  // A client that goes away is an output failure, not a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  return agent::serve_mcp_stdio(config, 0, 1);
}

}  // namespace velmora
