#include "commands/external_agent/managed/start.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "commands/external_agent/agent_state/availability.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/codex/thread.hpp"
#include "commands/external_agent/connections/connection_info.hpp"
#include "commands/external_agent/managed/validators.hpp"
#include "commands/external_agent/probing/runtime_probe.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/manifest.hpp"
#include "commands/external_agent/protocol/system_prompt.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "util/async.hpp"
#include "util/uuid.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;
using Code = AgentErrorCode;

namespace {

// Undoes a start whose Codex thread failed: the session is closed with the failure, and a
// workspace this start made is removed. Its path is taken before the start, since a session that
// has already closed (the app-server's end closes it at once) no longer holds it.
void roll_back(ExternalAgentState& state, AppHandle& app, ExternalAgentSession& session,
               const ExternalAgentError& failure, const std::optional<fs::path>& made_workspace) {
  close_external_agent_session_blocking(state, app, session.id, failure);
  if (!made_workspace) return;
  std::error_code ec;
  fs::remove_all(*made_workspace, ec);
}

// What the start's one task leaves: the registered session, the workspace it made, and the
// failure of its Codex thread, which is rolled back once the task is done (the close blocks).
struct StartedSession {
  std::shared_ptr<ExternalAgentSession> session;
  std::optional<fs::path> made_workspace;
  std::optional<ExternalAgentError> thread_failure;
};

// The probe, the session and (for Codex) its thread in one task: the caller blocks once. The
// program started is the one the probe found and judged.
async::Task<std::expected<StartedSession, ExternalAgentError>> start_session_task(
    ExternalAgentState* state, AppHandle* app, ExternalAgentRuntime runtime, fs::path root,
    std::optional<std::string> model, std::vector<ExternalAgentToolDefinition> tools,
    std::optional<std::string> resume_id) {
  RuntimeProbe probe = co_await probe_agent_runtime(runtime, root);
  const ExternalAgentRuntimeStatus& status = probe.status;
  if (!status.installed || !status.compatible || !status.authenticated || !probe.cli)
    co_return agent_failure(Code::RuntimeUnavailable,
                            status.message.value_or("External Agent runtime is not ready."));
  auto executable = running_executable_path();
  if (!executable)
    co_return agent_failure(
        Code::ProcessError,
        "Failed to resolve the bundled Canvas MCP executable: " + executable.error());
  const auto& address = state->broker_address();
  if (!address)
    co_return agent_failure(Code::RuntimeUnavailable, "Canvas MCP broker address is unavailable.");
  auto workspace = prepare_session_workspace(root, runtime, resume_id);
  if (!workspace) co_return std::unexpected(workspace.error());

  StartedSession started;
  if (!resume_id.has_value()) started.made_workspace = workspace->path();
  ExternalAgentSessionInit init;
  init.runtime = runtime;
  init.cli = std::move(*probe.cli);
  init.model = std::move(model);
  init.tools = std::move(tools);
  init.workspace.emplace(std::move(*workspace));
  init.resumed = resume_id.has_value();
  init.provider_session_id = resume_id;
  if (runtime == ExternalAgentRuntime::Claude && !init.provider_session_id)
    init.provider_session_id = new_uuid_v4();
  started.session = new_external_agent_session(std::move(init), address->to_string(),
                                               app->executor().io().get_executor());
  state->register_session(started.session);

  if (runtime == ExternalAgentRuntime::Codex) {
    auto thread = co_await start_codex_thread(app, state->shared_from_this(), started.session,
                                              std::move(*executable), std::move(resume_id),
                                              status.version.value_or(""));
    if (!thread) started.thread_failure = std::move(thread.error());
  }
  co_return started;
}

}  // namespace

std::expected<ExternalAgentSessionInfo, ExternalAgentError> start_managed_session(
    ExternalAgentState& state, AppHandle& app, const ExternalAgentStartRequest& request) {
  if (auto running = require_running_broker(state); !running)
    return std::unexpected(running.error());
  auto tools = validate_tool_manifest(request.tools);
  if (!tools) return std::unexpected(tools.error());
  // Codex names each tool of the server apart by itself; Claude Code would offer only one of two
  // tools it lists under one name.
  if (request.runtime == ExternalAgentRuntime::Claude)
    if (auto listed = validate_claude_tool_listing(*tools); !listed)
      return std::unexpected(listed.error());
  auto resume_id = validate_provider_session_id(request.resume_id);
  if (!resume_id) return std::unexpected(resume_id.error());
  auto model = validate_model_id(request.model);
  if (!model) return std::unexpected(model.error());

  auto root = state.workspace_root.with([](fs::path& path) { return path; });
  if (!root) return agent_failure(Code::ProcessError, "Workspace root lock is poisoned.");
  auto started = async::block_on(app.executor().io().get_executor(),
                                 start_session_task(&state, &app, request.runtime, *root, *model,
                                                    std::move(*tools), *resume_id));
  if (!started) return std::unexpected(started.error());
  const auto& session = started->session;
  if (started->thread_failure) {
    roll_back(state, app, *session, *started->thread_failure, started->made_workspace);
    return std::unexpected(*started->thread_failure);
  }

  ExternalAgentSessionInfo info;
  info.session_id = session->id;
  info.runtime = session->runtime;
  info.provider_session_id = session->provider_session_id.get();
  info.status = session->closed.load() ? "canceled" : "ready";
  info.model = session->model;
  info.permission_summary = std::string(kManagedPermissionSummary);
  info.created_at = session->created_at;

  Json data = Json::object();
  data["permissionSummary"] = info.permission_summary;
  data["providerSessionId"] =
      info.provider_session_id ? Json(*info.provider_session_id) : Json(nullptr);
  emit_external_agent_event(
      app,
      with_event_data(new_agent_event(*session, ExternalAgentEventKind::SessionStarted), data));
  return info;
}

CommandResult start_external_agent_session(const ExternalAgentStartRequest& request, AppHandle& app,
                                           ExternalAgentState& state) {
  auto info = start_managed_session(state, app, request);
  if (!info) return std::unexpected(to_command_error(info.error()));
  return to_json(*info);
}

}  // namespace velmora::agent
