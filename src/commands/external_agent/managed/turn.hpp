#pragma once
// send_external_agent_turn: one user turn (a prompt and up to eight images) for a managed
// session. One turn runs per session at a time; the command returns once the agent has accepted
// the turn, and the agent's answer arrives as events.
#include <expected>

#include "base/command_spec.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/records.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

// Blocking (a command handler's thread).
std::expected<ExternalAgentTurnAccepted, ExternalAgentError> send_managed_turn(
    ExternalAgentState& state, AppHandle& app, const ExternalAgentTurnRequest& request);

CommandResult send_external_agent_turn(const ExternalAgentTurnRequest& request, AppHandle& app,
                                       ExternalAgentState& state);

}  // namespace velmora::agent
