#include "commands/external_agent/broker/resolution.hpp"

#include "commands/external_agent/broker/canvas_broker.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/manifest.hpp"
#include "commands/external_agent/session/session.hpp"
#include "util/record.hpp"

namespace velmora::agent {
namespace {

std::unexpected<ExternalAgentError> refuse(AgentErrorCode code, std::string_view message) {
  return std::unexpected(agent_error(code, message));
}

}  // namespace

std::expected<void, ExternalAgentError> external_agent_resolve_tool_call(
    BrokerHost& host, AppHandle& app, const ExternalAgentResolveToolCallRequest& request) {
  const auto& outcome = request.resolution.outcome;
  if (outcome != "approved" && outcome != "denied" && outcome != "error")
    return refuse(AgentErrorCode::InvalidRequest,
                  "Tool resolution outcome must be approved, denied, or error.");
  auto normalized = normalize_tool_resolution(request.resolution);
  if (!normalized) return std::unexpected(normalized.error());
  // The reply the broker will write carries the result twice; one that the agent's bridge could
  // not take whole is refused here, while the call can still be answered otherwise.
  if (broker_reply_text(broker_result_reply(canvas_tool_result(*normalized))).size() >
      kMaxBrokerReplyBytes)
    return refuse(AgentErrorCode::InvalidRequest,
                  "Tool result exceeds the Canvas broker reply limit.");

  auto session = host.find_session(request.session_id);
  if (!session) return refuse(AgentErrorCode::SessionNotFound, "External Agent session not found.");
  std::optional<PendingToolCall> call;
  switch (host.pending_tool_calls().take_for_session(request.call_id, request.session_id, call)) {
    case PendingToolCalls::Claim::OtherSession:
      return refuse(AgentErrorCode::PermissionDenied, "Tool call does not belong to this session.");
    case PendingToolCalls::Claim::Missing:
      return refuse(AgentErrorCode::SessionNotFound, "Tool call is no longer pending approval.");
    case PendingToolCalls::Claim::Abandoned:
      return refuse(AgentErrorCode::SessionNotFound,
                    "The agent no longer waits for this tool call.");
    case PendingToolCalls::Claim::Taken:
      break;
  }

  Json data = Json::object();
  data["callId"] = request.call_id;
  data["outcome"] = normalized->outcome;
  data["receiptId"] = record::optional_json(normalized->receipt_id);
  data["revision"] = record::optional_json(normalized->revision);
  if (!call->reply.receiver_alive() || !call->reply.send(std::move(*normalized)))
    return refuse(AgentErrorCode::SessionNotFound, "Tool call session closed before resolution.");
  session->active_turn_id.with([&](std::optional<std::string>& turn) {
    auto event = with_event_data(
        new_agent_event(*session, ExternalAgentEventKind::ToolResolved, turn), data);
    emit_external_agent_event(app, event);
  });
  return {};
}

std::uint64_t replay_external_agent_pending_tool_calls(BrokerHost& host, AppHandle& app) {
  auto connection = host.current_connection();
  if (!connection) return 0;
  auto events = host.pending_tool_calls().events_of(*connection);
  for (const auto& event : events) emit_external_agent_event(app, event);
  return events.size();
}

}  // namespace velmora::agent
