#pragma once
// The check of the features that need the broker (a session start, a connection).
#include <expected>

#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/protocol/errors.hpp"

namespace velmora::agent {

// runtime_unavailable with the state's startup error, else "Canvas MCP broker is not running.",
// while the broker's accept loop has not been started.
std::expected<void, ExternalAgentError> require_running_broker(const ExternalAgentState& state);

}  // namespace velmora::agent
