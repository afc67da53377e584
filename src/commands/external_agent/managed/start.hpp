#pragma once
// start_external_agent_session: a managed Codex or Claude Code session. Checks the broker and the
// request, probes the agent, prepares the workspace and registers the session (from then on the
// broker accepts its token); a Codex session also gets its app-server and thread at once, a
// Claude Code session starts no process until its first turn. Answers the session's info and
// sends one sessionStarted event; neither carries the capability token.
#include <expected>

#include "base/command_spec.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/records.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

// Blocking (a command handler's thread): waits for the probe and the Codex start on the
// application's executor.
std::expected<ExternalAgentSessionInfo, ExternalAgentError> start_managed_session(
    ExternalAgentState& state, AppHandle& app, const ExternalAgentStartRequest& request);

CommandResult start_external_agent_session(const ExternalAgentStartRequest& request, AppHandle& app,
                                           ExternalAgentState& state);

}  // namespace velmora::agent
