#pragma once
// Connections: a Codex or Claude Code process that the user runs reaches the open project's
// canvas tools through a descriptor file and the MCP bridge, without this application starting
// it. At most one connection is current; it lives 12 hours; every tool waits for approval.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "commands/external_agent/session/agent_roots.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

// The text without white space at either end: 1 to `max` characters, none of them a control
// character (U+0000-U+001F, U+007F-U+009F). Else invalid_request "External Agent <label> has an
// invalid format.".
std::expected<std::string, ExternalAgentError> validate_connection_text(std::string_view value,
                                                                        std::string_view label,
                                                                        std::size_t max);

CommandResult create_external_agent_connection(const CreateExternalAgentConnectionRequest& request,
                                               AppHandle& app, ExternalAgentState& state);
CommandResult inspect_external_agent_connection(ExternalAgentState& state);
CommandResult revoke_external_agent_connection(const std::string& connection_id, AppHandle& app,
                                               ExternalAgentState& state);

}  // namespace velmora::agent
