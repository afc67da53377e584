#include "commands/external_agent/register.hpp"

#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/resolution.hpp"
#include "commands/external_agent/connections/connections.hpp"
#include "commands/external_agent/managed/cancel.hpp"
#include "commands/external_agent/managed/start.hpp"
#include "commands/external_agent/managed/turn.hpp"
#include "commands/external_agent/probing/runtime_probe.hpp"
#include "commands/external_agent/protocol/records.hpp"

namespace velmora {
namespace {
using namespace rows;
inline constexpr Managed<ExternalAgentState> state{"state"};
// The request records are read by their own readers, so a malformed request is refused before
// any handler exists.
using agent::CreateExternalAgentConnectionRequest;
using agent::ExternalAgentResolveToolCallRequest;
using agent::ExternalAgentStartRequest;
using agent::ExternalAgentTurnRequest;
}  // namespace

void register_external_agent_commands(CommandRows& t) {
  t.push_back(command("diagnose_external_agent_runtimes", Async,
                      &agent::diagnose_external_agent_runtimes, state));
  t.push_back(command("start_external_agent_session", Async, &agent::start_external_agent_session,
                      arg<ExternalAgentStartRequest>("request"), app, state));
  t.push_back(command("send_external_agent_turn", Async, &agent::send_external_agent_turn,
                      arg<ExternalAgentTurnRequest>("request"), app, state));
  t.push_back(command("cancel_external_agent_session", Async, &agent::cancel_external_agent_session,
                      arg<Text>("sessionId"), app, state));
  t.push_back(command("create_external_agent_connection", Async,
                      &agent::create_external_agent_connection,
                      arg<CreateExternalAgentConnectionRequest>("request"), app, state));
  t.push_back(command("inspect_external_agent_connection", Async,
                      &agent::inspect_external_agent_connection, state));
  t.push_back(command("revoke_external_agent_connection", Async,
                      &agent::revoke_external_agent_connection, arg<Text>("connectionId"), app,
                      state));
  t.push_back(command(
      "replay_external_agent_pending_tool_calls", Async,
      [](AppHandle& handle, ExternalAgentState& agents) -> CommandResult {
        return Json(agent::replay_external_agent_pending_tool_calls(agents, handle));
      },
      app, state));
  t.push_back(command(
      "external_agent_resolve_tool_call", Async,
      [](const ExternalAgentResolveToolCallRequest& request, AppHandle& handle,
         ExternalAgentState& agents) -> CommandResult {
        if (auto done = agent::external_agent_resolve_tool_call(agents, handle, request); !done)
          return std::unexpected(agent::to_command_error(done.error()));
        return Json(nullptr);
      },
      arg<ExternalAgentResolveToolCallRequest>("request"), app, state));
}

}  // namespace velmora
