#include "commands/external_agent/claude/turn.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/claude/command.hpp"
#include "commands/external_agent/claude/reader.hpp"
#include "commands/external_agent/connections/connection_info.hpp"
#include "commands/external_agent/programs/diagnostic.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/supervision.hpp"
#include "platform/process/process_tree.hpp"
#include "util/folder_removal.hpp"
#include "util/uuid.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudeLabel = "Claude";
constexpr std::string_view kNoTerminalResult =
    "Claude Code exited without a terminal result event.";

ExternalAgentError process_failure(std::string message) {
  return agent_error(AgentErrorCode::ProcessError, message);
}

// The name of the turn folder inside the workspace: what comes before the first "/" of the first
// attachment's relative path.
std::optional<std::string> attachment_folder_name(const std::optional<StagedAttachments>& staged) {
  if (!staged || staged->items.empty()) return std::nullopt;
  const std::string& relative = staged->items.front().relative_path;
  return relative.substr(0, relative.find('/'));
}

// A turn that ended without its result record while the process exited cleanly: the turn is
// over (never left busy), its images go, and the interface is told; the session stays open.
void end_turn_without_result(AppHandle& app, ExternalAgentSession& session,
                             const std::string& turn_id) {
  session.active_turn_id.with([&](std::optional<std::string>& active) {
    if (active == turn_id) active.reset();
  });
  release_turn_attachments(session, turn_id);
  emit_agent_error_event(app, session, turn_id, process_failure(std::string(kNoTerminalResult)));
}

// Supervises the turn's process until it ends and reports a turn that ended badly. The tree is
// ended when this returns, and also when the task is dropped (the tree goes with it).
async::Task<void> finish_claude_turn(
    process::ProcessTree tree, async::TaskHandle<ReaderResult> reader,
    async::TaskHandle<std::string> stderr_text, std::shared_ptr<ExternalAgentSession> session,
    std::shared_ptr<ExternalAgentState> state, AppHandle* app, std::string turn_id,
    async::OneshotReceiver<std::monostate> stop, async::OneshotSender<std::monostate> finished) {
  auto wait_after_kill = state->session_tuning.reader_wait_after_kill;
  auto outcome = co_await supervise_session(tree, stop, std::move(reader),
                                            std::string(kClaudeLabel), wait_after_kill);
  // The tree is gone now; a descendant that left it may still hold the pipe, so the wait for the
  // collector is bounded the same way as the wait for the reader.
  std::string collected =
      co_await collected_session_stderr(std::move(stderr_text), wait_after_kill);

  release_session_process(*session, turn_id);
  finished.send(std::monostate{});

  if (!outcome.stop_requested && !session->closed.load()) {
    bool still_active = session->active_turn_id.get() == turn_id;
    bool exited_cleanly = outcome.exit_status && outcome.exit_status->success();
    std::optional<ExternalAgentError> failure;
    if (!outcome.reader_result) {
      failure = std::move(outcome.reader_result.error());
    } else if (exited_cleanly) {
      if (still_active) end_turn_without_result(*app, *session, turn_id);
    } else if (still_active || !outcome.killed_after_reader) {
      if (!collected.empty())
        failure = process_failure("Claude Code turn failed: " + collected);
      else if (still_active)
        failure = process_failure(std::string(kNoTerminalResult));
      else
        failure = process_failure("Claude Code process exited unsuccessfully.");
    }
    if (failure)
      co_await close_external_agent_session(*state, *app, session->id, std::move(failure));
  }
  tree.kill_tree();
}

}  // namespace

std::expected<std::string, ExternalAgentError> run_claude_turn(
    AppHandle& app, std::shared_ptr<ExternalAgentState> state,
    std::shared_ptr<ExternalAgentSession> session, std::string prompt,
    std::optional<StagedAttachments> staged) {
  // The staged images of a turn that never starts go with their folder; a turn that starts owns
  // them through its registration instead.
  FolderRemoval staged_guard(staged ? staged->folder : fs::path());

  auto provider_session_id = session->provider_session_id.get();
  if (!provider_session_id || provider_session_id->empty())
    return std::unexpected(
        agent_error(AgentErrorCode::ProtocolError, "Claude session is not initialized."));
  std::string turn_id = new_uuid_v4();
  auto workspace = lookup_session_workspace(*session);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto executable = running_executable_path();
  if (!executable)
    return std::unexpected(process_failure("Failed to resolve the bundled Canvas MCP executable: " +
                                           executable.error()));

  ClaudeTurnLaunch launch;
  launch.mcp_executable = std::move(*executable);
  launch.workspace = *workspace;
  launch.broker = &session->broker_environment;
  launch.provider_session_id = *provider_session_id;
  for (const auto& [name, definition] : session->tool_manifest) launch.tool_names.push_back(name);
  launch.model = session->model;
  launch.attachment_dir = attachment_folder_name(staged);
  launch.resume = session->resumed.load();
  auto command = build_claude_command(session->cli, launch);
  if (!command) return std::unexpected(std::move(command.error()));

  auto spawned = process::ProcessTree::spawn(*command);
  if (!spawned)
    return std::unexpected(process_failure("Failed to start Claude Code: " + spawned.error()));
  process::ProcessTree tree = std::move(*spawned);
  // From here on a failure drops the tree, which kills it and reaps the child.
  auto pipes = take_session_pipes(tree, "Claude");
  if (!pipes) return std::unexpected(std::move(pipes.error()));

  static const std::vector<StagedAttachment> kNoAttachments;
  std::string line =
      claude_input_line(*provider_session_id, prompt, staged ? staged->items : kNoAttachments);
  if (auto written = process::write_all_holding_sigpipe(pipes->input.get(), line); !written)
    return std::unexpected(process_failure("Failed to send Claude turn input: " + written.error()));
  // The one line is the whole input of the turn.
  pipes->input.reset();

  session->active_turn_id.set(turn_id);
  staged_guard.keep();
  register_turn_attachments(*session, turn_id, std::move(staged));

  auto executor = app.executor().io().get_executor();
  auto stop = async::make_oneshot<std::monostate>(executor);
  auto finished = async::make_oneshot<std::monostate>(executor);
  SupervisionHandle handle{turn_id, std::move(stop.first), std::move(finished.second)};
  auto replaced = session->io->supervisor.with([&](std::optional<SupervisionHandle>& slot) {
    return std::exchange(slot, std::move(handle));
  });
  replaced.reset();  // an earlier turn's handle: dropping it fires its stop signal

  emit_external_agent_event(
      app, new_agent_event(*session, ExternalAgentEventKind::TurnStarted, turn_id));

  auto reader = async::spawn_task(
      executor, read_claude_events(&app, session, std::move(pipes->output), turn_id));
  auto stderr_text = async::spawn_task(executor, collect_session_stderr(std::move(pipes->errors)));
  async::spawn_task(
      executor, finish_claude_turn(std::move(tree), std::move(reader), std::move(stderr_text),
                                   session, std::move(state), &app, turn_id, std::move(stop.second),
                                   std::move(finished.first)));
  return turn_id;
}

}  // namespace velmora::agent
