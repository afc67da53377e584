/*
 * Makes the agent error values and converts them for callers. The code alone decides the wire name
 * and the retry flag, and the message is redacted once, on creation, so the conversions copy it
 * unchanged. The command error wraps the same JSON object.
 */
#include "commands/external_agent/protocol/errors.hpp"

#include "commands/external_agent/protocol/guards.hpp"

namespace velmora::agent {

std::string_view to_string(AgentErrorCode code) {
  switch (code) {
    case AgentErrorCode::RuntimeUnavailable:
      return "runtime_unavailable";
    case AgentErrorCode::InvalidRequest:
      return "invalid_request";
    case AgentErrorCode::PermissionDenied:
      return "permission_denied";
    case AgentErrorCode::SessionBusy:
      return "session_busy";
    case AgentErrorCode::ProcessError:
      return "process_error";
    case AgentErrorCode::ProtocolError:
      return "protocol_error";
    case AgentErrorCode::SessionNotFound:
      return "session_not_found";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new code lacks a name.
  return "protocol_error";
}

bool is_retryable(AgentErrorCode code) {
  return code == AgentErrorCode::RuntimeUnavailable || code == AgentErrorCode::SessionBusy ||
         code == AgentErrorCode::ProcessError;
}

ExternalAgentError agent_error(AgentErrorCode code, std::string_view message) {
  return ExternalAgentError{code, redact_agent_text(message), is_retryable(code)};
}

Json to_json(const ExternalAgentError& error) {
  Json out = Json::object();
  out["code"] = std::string(error.code_text());
  out["message"] = error.message;
  out["retryable"] = error.retryable;
  return out;
}

CommandError to_command_error(const ExternalAgentError& error) {
  return CommandError{to_json(error)};
}

}  // namespace velmora::agent
