#pragma once
// cancel_external_agent_session: stops a managed session at once. A running Codex turn is
// interrupted first; then one canceled event goes out and the session is closed without an error.
#include <string>

#include "base/command_spec.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

// Blocking (a command handler's thread). Answers null, or session_not_found.
CommandResult cancel_external_agent_session(const std::string& session_id, AppHandle& app,
                                            ExternalAgentState& state);

}  // namespace velmora::agent
