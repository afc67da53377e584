#include "commands/external_agent/managed/cancel.hpp"

#include <optional>

#include <asio/io_context.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/codex/wire.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/session/session.hpp"
#include "util/async.hpp"

namespace velmora::agent {

CommandResult cancel_external_agent_session(const std::string& session_id, AppHandle& app,
                                            ExternalAgentState& state) {
  auto session = state.find_session(session_id);
  if (!session)
    return std::unexpected(to_command_error(
        agent_error(AgentErrorCode::SessionNotFound, "External Agent session not found.")));

  // The canceled event below is the one report of the turn's end: the reader does not add its
  // own for the interrupted turn.
  session->cancel_requested.store(true);
  std::optional<std::string> interrupted;
  if (session->runtime == ExternalAgentRuntime::Codex) {
    auto thread_id = session->provider_session_id.get();
    auto turn_id = session->active_turn_id.get();
    if (thread_id && turn_id) {
      Json params = Json::object();
      params["threadId"] = *thread_id;
      params["turnId"] = *turn_id;
      // Whatever the app-server answers (or not), the close below ends the session.
      (void)async::block_on(app.executor().io().get_executor(),
                            codex_request(session, "turn/interrupt", std::move(params),
                                          state.session_tuning.codex_request_timeout));
      interrupted = std::move(turn_id);
    }
  }

  // The app-server usually ends the interrupted turn before this point, which clears the active
  // turn: the event still names the turn that was canceled.
  session->active_turn_id.with([&](const std::optional<std::string>& active) {
    emit_external_agent_event(app, new_agent_event(*session, ExternalAgentEventKind::Canceled,
                                                   active ? active : interrupted));
  });
  close_external_agent_session_blocking(state, app, session_id, std::nullopt);
  return Json(nullptr);
}

}  // namespace velmora::agent
