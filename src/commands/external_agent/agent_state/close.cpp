#include "commands/external_agent/agent_state/close.hpp"

#include <unistd.h>

#include <map>

#include <asio/io_context.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/workspace.hpp"

namespace velmora::agent {

namespace {

// The Codex credential copy goes (never through a linked codex-home).
void remove_credential_copy(ExternalAgentSession& session) {
  if (auto workspace = lookup_session_workspace(session)) remove_isolated_credential(*workspace);
}

// A request still waiting learns why the session ended, so that a start which fails answers
// with the cause; a close nobody gave a cause for answers the plain close text.
void fail_pending_requests(ExternalAgentSession& session,
                           const std::optional<ExternalAgentError>& cause) {
  auto pending = session.io->pending_requests.take();
  for (auto& [id, responder] : pending)
    responder.send(std::unexpected(
        cause ? *cause
              : agent_error(AgentErrorCode::ProcessError, "External Agent session closed.")));
}

}  // namespace

void emit_agent_error_event(AppHandle& app, const ExternalAgentSession& session,
                            std::optional<std::string> turn_id, const ExternalAgentError& error) {
  auto event = new_agent_event(session, ExternalAgentEventKind::Error, std::move(turn_id));
  event = with_event_message(std::move(event), error.message);
  event = with_event_data(std::move(event), Json{{"code", std::string(error.code_text())},
                                                 {"retryable", error.retryable}});
  emit_external_agent_event(app, event);
}

async::Task<void> close_external_agent_session(ExternalAgentState& state, AppHandle& app,
                                               std::string session_id,
                                               std::optional<ExternalAgentError> error) {
  auto session = state.remove_session(session_id);
  if (!session) co_return;
  if (session->is_connection) state.clear_current_connection_if(session_id);
  session->mark_closed();
  if (session->descriptor_path) ::unlink(session->descriptor_path->c_str());
  if (session->runtime == ExternalAgentRuntime::Codex && !session->is_connection)
    remove_credential_copy(*session);
  if (error) emit_agent_error_event(app, *session, session->active_turn_id.get(), *error);

  if (auto handle = session->io->supervisor.take()) {
    handle->stop.send(std::monostate{});
    co_await async::with_timeout(handle->finished.wait(), state.session_tuning.close_wait);
  }
  {
    auto permit = co_await session->io->codex_input_lock.lock();
    session->io->codex_input.reset();
  }
  fail_pending_requests(*session, error);
  deny_session_tool_calls(state.pending_tool_calls(), session_id);
  clear_turn_attachments(*session);
  // Releasing a temporary workspace deletes it; a persistent Codex workspace stays on disk.
  (void)session->workspace.with([](std::optional<SessionWorkspace>& slot) { slot.reset(); });
}

namespace {

constexpr std::string_view kSessionsLog = "velmora_lib::external_agent";

async::Task<void> close_at_the_end(std::shared_ptr<ExternalAgentState> state, AppHandle* app,
                                   std::string session_id,
                                   std::shared_ptr<SettlingWork::Hold> settling) {
  co_await close_external_agent_session(*state, *app, std::move(session_id), std::nullopt);
  settling->release();
}

}  // namespace

void close_sessions_when_the_application_ends(const std::shared_ptr<ExternalAgentState>& state,
                                              AppHandle& app) {
  const SettlingWork settling = app.executor().settling();
  // The handle outlives the hook: the shell keeps the application until the process ends.
  settling.on_end([weak = std::weak_ptr<ExternalAgentState>(state), app = &app, settling] {
    auto state = weak.lock();
    if (!state) return;
    // No page answers a tool call any more: every waiting call, a connection's as well, is
    // refused now rather than at the end of the wait. A connection itself stays open (its
    // descriptor lasts until it expires); its agent learns from the refusal why.
    if (std::size_t refused =
            refuse_tool_calls_as_the_application_closes(state->pending_tool_calls()))
      log::info(kSessionsLog, "refusing {} waiting Canvas tool calls as the application ends",
                refused);
    std::size_t closing = 0;
    for (const auto& session : state->sessions()) {
      if (session->is_connection) continue;
      ++closing;
      auto closing_hold = std::make_shared<SettlingWork::Hold>(
          settling.hold("the close of external Agent session " + SettlingWork::shown(session->id)));
      async::spawn_task(app->executor().io().get_executor(),
                        close_at_the_end(state, app, session->id, std::move(closing_hold)));
    }
    if (closing > 0)
      log::info(kSessionsLog, "closing {} external Agent sessions as the application ends",
                closing);
  });
}

void close_external_agent_session_blocking(ExternalAgentState& state, AppHandle& app,
                                           const std::string& session_id,
                                           std::optional<ExternalAgentError> error) {
  async::block_on(app.executor().io().get_executor(),
                  close_external_agent_session(state, app, session_id, std::move(error)));
}

}  // namespace velmora::agent
