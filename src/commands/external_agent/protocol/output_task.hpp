#pragma once
// The result of a session's output task (a reader of an agent's stream) as the session sees it.
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "commands/external_agent/protocol/errors.hpp"
#include "util/async.hpp"

namespace velmora::agent {

// The task's own result when it ran to its end; when the task itself failed (threw or was
// cancelled), protocol_error "<label> output task failed: <failure>".
template <class T>
std::expected<T, ExternalAgentError> settle_output_task(
    std::string_view label, async::TaskOutcome<std::expected<T, ExternalAgentError>> joined) {
  if (joined) return std::move(*joined);
  return std::unexpected(
      agent_error(AgentErrorCode::ProtocolError,
                  fmt::format("{} output task failed: {}", label, joined.error().description)));
}

}  // namespace velmora::agent
