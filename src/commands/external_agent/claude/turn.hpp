#pragma once
// One Claude Code turn: its process started in a killable tree with the input line written, and
// the task that supervises it and reports a turn that ended badly.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/session/session.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

// Called by the turn command while it holds the session's turn gate with no active turn. Returns
// the new turn id once the process runs, its input is written and the turn is the active one.
// A failure leaves nothing of the turn behind: its process is ended and its staged folder deleted.
// The turn's end is reported later, as events: completed or error from its result record; an
// error (the session left open) when Claude Code exits cleanly without one; any other bad end
// closes the session with its error. Blocking (a command handler's thread).
std::expected<std::string, ExternalAgentError> run_claude_turn(
    AppHandle& app, std::shared_ptr<ExternalAgentState> state,
    std::shared_ptr<ExternalAgentSession> session, std::string prompt,
    std::optional<StagedAttachments> staged);

}  // namespace velmora::agent
