#include "commands/external_agent/agent_state/availability.hpp"

namespace velmora::agent {

std::expected<void, ExternalAgentError> require_running_broker(const ExternalAgentState& state) {
  if (state.broker_running.load()) return {};
  return std::unexpected(
      agent_error(AgentErrorCode::RuntimeUnavailable,
                  state.startup_error().value_or("Canvas MCP broker is not running.")));
}

}  // namespace velmora::agent
