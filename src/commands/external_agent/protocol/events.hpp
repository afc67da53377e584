#pragma once
// ExternalAgentEvent, the payload of "external-agent-event", and the only ways to build and send
// one: new_agent_event, then with_event_message (redacted) and with_event_data (sanitized), then
// emit_external_agent_event, which hands it to the shell and never waits or fails.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/runtime.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::agent {

inline constexpr std::string_view kExternalAgentEventName = "external-agent-event";
inline constexpr std::uint8_t kAgentSchemaVersion = 1;

enum class ExternalAgentEventKind {
  SessionStarted,
  TurnStarted,
  MessageDelta,
  ReasoningSummary,
  Plan,
  ToolRequested,
  ToolResolved,
  Progress,
  Diagnostic,
  Error,
  Completed,
  Canceled,
};

// "sessionStarted", "turnStarted", ..., "canceled".
std::string_view to_string(ExternalAgentEventKind kind);

// The tool call of a toolRequested event; built by the broker.
struct ExternalAgentToolCall {
  std::string call_id;
  std::string name;
  Json input;  // sanitized; null when the agent gave none
  bool requires_approval = true;
};

struct ExternalAgentEvent {
  std::uint8_t schema_version = kAgentSchemaVersion;
  std::string session_id;
  ExternalAgentRuntime runtime = ExternalAgentRuntime::Codex;
  std::optional<std::string> turn_id;
  ExternalAgentEventKind kind = ExternalAgentEventKind::Diagnostic;
  std::optional<std::string> message;  // always redacted
  std::optional<Json> data;            // always sanitized
  std::optional<ExternalAgentToolCall> tool_call;
};

// An event of a session (its id and runtime are copied) with message, data and toolCall absent.
ExternalAgentEvent new_agent_event(std::string_view session_id, ExternalAgentRuntime runtime,
                                   ExternalAgentEventKind kind,
                                   std::optional<std::string> turn_id = std::nullopt);
// The same for any session record with `id` and `runtime` members.
template <class Session>
ExternalAgentEvent new_agent_event(const Session& session, ExternalAgentEventKind kind,
                                   std::optional<std::string> turn_id = std::nullopt) {
  return new_agent_event(session.id, session.runtime, kind, std::move(turn_id));
}

// Sets the message to the redacted text, replacing any earlier message.
ExternalAgentEvent with_event_message(ExternalAgentEvent event, std::string_view text);
// The texts of a tool result's content blocks ({"type":"text","text":...}), joined with line
// breaks: what the tool said, for an event's message. Nothing when `blocks` is not an array or
// no block has a text.
std::optional<std::string> joined_block_texts(const Json& blocks);
// Sets the data to the sanitized copy of the value; a value the scrubber refuses leaves data
// absent (the refusal is dropped).
ExternalAgentEvent with_event_data(ExternalAgentEvent event, const Json& value);

// The wire form: schemaVersion, sessionId, runtime, turnId, kind, message, data, toolCall in this
// order, absent members as null.
Json to_json(const ExternalAgentEvent& event);
Json to_json(const ExternalAgentToolCall& call);

// Sends the event to every window as "external-agent-event"; a failure is dropped silently.
void emit_external_agent_event(AppHandle& app, const ExternalAgentEvent& event);

}  // namespace velmora::agent
