#pragma once
// close_external_agent_session: the one way a session ends (cancel, a dead agent process, a failed
// start, a revoked or replaced connection). It never fails and runs once per session: the first
// close takes the session out of the registry, later ones find nothing and return.
#include <memory>
#include <optional>
#include <string>

#include "commands/external_agent/protocol/errors.hpp"
#include "util/async.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

class ExternalAgentSession;

// Emits an error event of the session for the turn: the error's message, data {code, retryable}.
void emit_agent_error_event(AppHandle& app, const ExternalAgentSession& session,
                            std::optional<std::string> turn_id, const ExternalAgentError& error);

// In order: out of the registry (and no longer the current connection), marked closed, its
// descriptor file and (Codex) its codex-home/auth.json copy deleted, with an error one error event
// {code, retryable}, its process stopped (waiting at most the close wait for the supervisor), the
// Codex input closed, waiting requests failed with "External Agent session closed.", waiting tool
// calls denied with session_closed, attachment folders and a temporary workspace deleted.
async::Task<void> close_external_agent_session(ExternalAgentState& state, AppHandle& app,
                                               std::string session_id,
                                               std::optional<ExternalAgentError> error);

// When the application ends, every running session (not a connection, whose descriptor stays for
// the agent that holds it) is closed as above, and the end waits for each close.
void close_sessions_when_the_application_ends(const std::shared_ptr<ExternalAgentState>& state,
                                              AppHandle& app);

// The same from a blocking thread (a command handler): runs the close on the application's
// executor and waits for it. Never on an io thread of that executor.
void close_external_agent_session_blocking(ExternalAgentState& state, AppHandle& app,
                                           const std::string& session_id,
                                           std::optional<ExternalAgentError> error);

}  // namespace velmora::agent
