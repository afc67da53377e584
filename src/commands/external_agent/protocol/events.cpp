/*
 * Builds the events that report an agent session's progress and sends them to the application. A
 * producer starts with the bare event, passes it by value through the helpers that add a message
 * or data, and emits the result. Those helpers redact or sanitize what they add; the JSON
 * conversion does not, so text put directly into a field goes out as it is.
 */
#include "commands/external_agent/protocol/events.hpp"

#include <limits>

#include "base/app_handle.hpp"
#include "commands/external_agent/protocol/guards.hpp"
#include "util/json_pointer.hpp"

namespace velmora::agent {

std::string_view to_string(ExternalAgentEventKind kind) {
  switch (kind) {
    case ExternalAgentEventKind::SessionStarted:
      return "sessionStarted";
    case ExternalAgentEventKind::TurnStarted:
      return "turnStarted";
    case ExternalAgentEventKind::MessageDelta:
      return "messageDelta";
    case ExternalAgentEventKind::ReasoningSummary:
      return "reasoningSummary";
    case ExternalAgentEventKind::Plan:
      return "plan";
    case ExternalAgentEventKind::ToolRequested:
      return "toolRequested";
    case ExternalAgentEventKind::ToolResolved:
      return "toolResolved";
    case ExternalAgentEventKind::Progress:
      return "progress";
    case ExternalAgentEventKind::Diagnostic:
      return "diagnostic";
    case ExternalAgentEventKind::Error:
      return "error";
    case ExternalAgentEventKind::Completed:
      return "completed";
    case ExternalAgentEventKind::Canceled:
      return "canceled";
  }
  // A value outside the enumerators is reported as a diagnostic, so it cannot pass for the end of
  // a turn.
  return "diagnostic";
}

// Message, data and tool call stay at their defaults here; the caller fills in what the kind
// needs.
ExternalAgentEvent new_agent_event(std::string_view session_id, ExternalAgentRuntime runtime,
                                   ExternalAgentEventKind kind,
                                   std::optional<std::string> turn_id) {
  ExternalAgentEvent event;
  event.session_id = std::string(session_id);
  event.runtime = runtime;
  event.kind = kind;
  event.turn_id = std::move(turn_id);
  return event;
}

ExternalAgentEvent with_event_message(ExternalAgentEvent event, std::string_view text) {
  event.message = redact_agent_text(text);
  return event;
}

// Joins the text of the blocks with line breaks and skips blocks without one: texts "a" and "b"
// around a textless block give "a", a line break, then "b". No text at all gives no value, whereas
// a block whose text is empty gives an empty string.
std::optional<std::string> joined_block_texts(const Json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  std::optional<std::string> text;
  for (const Json& block : blocks)
    if (const std::string* piece = find_json_string(block, "/text"))
      text = text ? *text + "\n" + *piece : *piece;
  return text;
}

ExternalAgentEvent with_event_data(ExternalAgentEvent event, const Json& value) {
  auto clean = sanitize_agent_json(value, 0);
  // When sanitizing yields nothing, data set earlier is cleared too, so the event never carries an
  // older value in place of the rejected one.
  if (clean)
    event.data = std::move(*clean);
  else
    event.data.reset();
  return event;
}

Json to_json(const ExternalAgentToolCall& call) {
  Json out = Json::object();
  out["callId"] = call.call_id;
  out["name"] = call.name;
  out["input"] = call.input;
  out["requiresApproval"] = call.requires_approval;
  return out;
}

// Absent optional fields are written as null instead of being left out, so every event has the
// same eight keys.
Json to_json(const ExternalAgentEvent& event) {
  Json out = Json::object();
  out["schemaVersion"] = event.schema_version;
  out["sessionId"] = event.session_id;
  out["runtime"] = std::string(to_string(event.runtime));
  out["turnId"] = event.turn_id ? Json(*event.turn_id) : Json(nullptr);
  out["kind"] = std::string(to_string(event.kind));
  out["message"] = event.message ? Json(*event.message) : Json(nullptr);
  out["data"] = event.data ? *event.data : Json(nullptr);
  out["toolCall"] = event.tool_call ? to_json(*event.tool_call) : Json(nullptr);
  return out;
}

void emit_external_agent_event(AppHandle& app, const ExternalAgentEvent& event) {
  try {
    // The conversion to JSON is evaluated inside the try as well, so a failure there is also kept
    // from the producer.
    app.emit(kExternalAgentEventName, to_json(event));
  } catch (...) {
    // Fire and forget: the producer goes on whatever happened to the event.
  }
}

}  // namespace velmora::agent
