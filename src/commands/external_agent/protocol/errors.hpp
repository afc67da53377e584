#pragma once
// ExternalAgentError, the one error value of the agent commands and of the agent runtime and
// bridge among themselves: {code, message, retryable}. Errors are made only by agent_error, which
// passes the message through redact_agent_text and takes the retryable flag from the code, so
// every error of a code carries the same flag.
#include <expected>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "util/json.hpp"

namespace velmora::agent {

enum class AgentErrorCode {
  RuntimeUnavailable,  // an agent tool, its sign-in or the broker is not available
  InvalidRequest,      // the caller's input breaks a rule or a limit
  PermissionDenied,    // something outside the Canvas-only isolation
  SessionBusy,         // the session already runs a turn
  ProcessError,        // a child process, pipe, file or folder operation failed
  ProtocolError,       // an agent's output or an internal task broke the expected protocol
  SessionNotFound,     // no such session, or its state is gone
};

// "runtime_unavailable", "invalid_request", ...
std::string_view to_string(AgentErrorCode code);
// True exactly for runtime_unavailable, session_busy and process_error.
bool is_retryable(AgentErrorCode code);

struct ExternalAgentError {
  AgentErrorCode code;
  std::string message;  // always redacted
  bool retryable = false;

  std::string_view code_text() const { return to_string(code); }
};

// The error with the redacted message and the code's retryable flag.
ExternalAgentError agent_error(AgentErrorCode code, std::string_view message);
// The same as the failure of an std::expected.
inline std::unexpected<ExternalAgentError> agent_failure(AgentErrorCode code,
                                                         std::string_view message) {
  return std::unexpected(agent_error(code, message));
}

// The wire form {code, message, retryable}, keys in that order.
Json to_json(const ExternalAgentError& error);
// The command surface's error value: the wire form as a JSON object.
CommandError to_command_error(const ExternalAgentError& error);

}  // namespace velmora::agent
