#include "commands/external_agent/managed/turn.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/claude/turn.hpp"
#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/codex/wire.hpp"
#include "commands/external_agent/managed/attachments.hpp"
#include "commands/external_agent/managed/validators.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "util/async.hpp"
#include "util/folder_removal.hpp"
#include "util/json_pointer.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
using Code = AgentErrorCode;

namespace {

// Sends "turn/start" and makes its turn the session's active one. The staged images are
// registered under the turn id first, so whichever of this command and the event reader sees
// the turn end last releases them.
std::expected<std::string, ExternalAgentError> start_codex_turn(
    ExternalAgentState& state, AppHandle& app, std::shared_ptr<ExternalAgentSession> session,
    const std::string& prompt, std::optional<StagedAttachments>& staged) {
  auto thread_id = session->provider_session_id.get();
  if (!thread_id) return agent_failure(Code::ProtocolError, "Codex thread is not initialized.");
  Json input = Json::array();
  input.push_back(Json{{"text", prompt}, {"text_elements", Json::array()}, {"type", "text"}});
  if (staged) append_local_image_items(staged->items, input);
  auto cwd = lookup_session_workspace(*session);
  if (!cwd) return std::unexpected(cwd.error());

  Json params = Json::object();
  params["approvalPolicy"] = "never";
  params["cwd"] = utf8::decode_lossy(cwd->native());
  params["input"] = std::move(input);
  params["threadId"] = *thread_id;
  auto reply = async::block_on(app.executor().io().get_executor(),
                               codex_request(session, "turn/start", std::move(params),
                                             state.session_tuning.codex_request_timeout));
  if (!reply) return std::unexpected(reply.error());
  const std::string* id = find_json_string(*reply, "/turn/id");
  if (!id)
    return agent_failure(Code::ProtocolError,
                         "Codex turn response did not include a valid turn id.");
  std::string turn_id = *id;

  register_turn_attachments(*session, turn_id, std::move(staged));
  staged.reset();
  // A fast app-server may have sent "turn/completed" before this reply: the reader noted the id
  // then, under the same lock, so the finished turn is not stored as active again.
  bool stored = session->active_turn_id.with([&](std::optional<std::string>& active) {
    if (turn_completed(*session, turn_id)) return false;
    active = turn_id;
    return true;
  });
  // A close that ran meanwhile has already cleared the folders it knew of; the Codex workspace
  // stays on disk, so this one is not left behind in it.
  if (!stored || session->closed.load()) release_turn_attachments(*session, turn_id);
  return turn_id;
}

}  // namespace

std::expected<ExternalAgentTurnAccepted, ExternalAgentError> send_managed_turn(
    ExternalAgentState& state, AppHandle& app, const ExternalAgentTurnRequest& request) {
  auto prompt = validate_agent_prompt(request.prompt);
  if (!prompt) return std::unexpected(prompt.error());
  auto session = state.find_session(request.session_id);
  if (!session) return agent_failure(Code::SessionNotFound, "External Agent session not found.");
  if (session->closed.load())
    return agent_failure(Code::SessionNotFound, "External Agent session is closed.");

  // Held to the end: the busy check and the storing of the new turn id happen under one permit.
  async::Semaphore::Permit permit =
      async::block_on(app.executor().io().get_executor(), session->io->turn_gate.acquire());
  if (session->active_turn_id.get())
    return agent_failure(Code::SessionBusy, "External Agent already has an active turn.");

  auto staged = stage_turn_attachments(*session, request.attachments);
  if (!staged) return std::unexpected(staged.error());
  // Whatever was staged for a turn that does not start goes with its folder.
  FolderRemoval staged_folder(*staged ? (*staged)->folder : std::filesystem::path());

  std::expected<std::string, ExternalAgentError> turn_id;
  if (session->runtime == ExternalAgentRuntime::Codex) {
    turn_id = start_codex_turn(state, app, session, *prompt, *staged);
  } else {
    turn_id = run_claude_turn(app, state.shared_from_this(), session, *prompt, std::move(*staged));
  }
  if (!turn_id) return std::unexpected(turn_id.error());
  staged_folder.keep();
  return ExternalAgentTurnAccepted{session->id, *turn_id, true};
}

CommandResult send_external_agent_turn(const ExternalAgentTurnRequest& request, AppHandle& app,
                                       ExternalAgentState& state) {
  auto accepted = send_managed_turn(state, app, request);
  if (!accepted) return std::unexpected(to_command_error(accepted.error()));
  return to_json(*accepted);
}

}  // namespace velmora::agent
