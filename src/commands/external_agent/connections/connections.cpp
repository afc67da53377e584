#include "commands/external_agent/connections/connections.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <mutex>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "commands/external_agent/agent_state/availability.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/canvas_broker.hpp"
#include "commands/external_agent/broker/descriptor.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/connections/connection_info.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/manifest.hpp"
#include "commands/external_agent/session/capability.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;
using Code = AgentErrorCode;

namespace {

CommandResult reply(std::expected<ExternalAgentConnectionInfo, ExternalAgentError> info) {
  if (!info) return std::unexpected(to_command_error(info.error()));
  return to_json(*info);
}

CommandResult refuse(AgentErrorCode code, std::string_view message) {
  return std::unexpected(to_command_error(agent_error(code, message)));
}

// The clock the broker judges capabilities by, so a connection is reported expired exactly when
// the broker starts refusing its token.
std::uint64_t connection_clock(const ExternalAgentState& state) {
  return state.broker_tuning.clock ? state.broker_tuning.clock() : now_unix_millis();
}

}  // namespace

std::expected<std::string, ExternalAgentError> validate_connection_text(std::string_view value,
                                                                        std::string_view label,
                                                                        std::size_t max) {
  std::string_view trimmed = utf8::trim_white_space(value);
  bool valid = !trimmed.empty() && utf8::is_valid(trimmed) &&
               utf8::count_code_points(trimmed) <= max && !utf8::has_control(trimmed);
  if (!valid)
    return std::unexpected(agent_error(
        Code::InvalidRequest, "External Agent " + std::string(label) + " has an invalid format."));
  return std::string(trimmed);
}

CommandResult create_external_agent_connection(const CreateExternalAgentConnectionRequest& request,
                                               AppHandle& app, ExternalAgentState& state) {
  if (auto running = require_running_broker(state); !running)
    return std::unexpected(to_command_error(running.error()));
  auto project_id =
      validate_connection_text(request.project_id, "project id", kMaxConnectionTextChars);
  if (!project_id) return std::unexpected(to_command_error(project_id.error()));
  auto project_name =
      validate_connection_text(request.project_name, "project name", kMaxConnectionTextChars);
  if (!project_name) return std::unexpected(to_command_error(project_name.error()));
  auto tools = validate_tool_manifest(request.tools);
  if (!tools) return std::unexpected(to_command_error(tools.error()));
  // The connection's snippets are for both agents, and which one the user adds it to is not
  // known here: its tools must be callable under Claude Code's names too.
  if (auto listed = validate_claude_tool_listing(*tools); !listed)
    return std::unexpected(to_command_error(listed.error()));
  auto approved = require_tool_approval(std::move(*tools));
  if (approved.empty())
    return refuse(Code::InvalidRequest, "At least one bounded Canvas MCP tool is required.");
  // The agent's bridge could never take a listing larger than a broker reply.
  if (broker_reply_text(tool_list_reply(approved)).size() > kMaxBrokerReplyBytes)
    return refuse(Code::InvalidRequest,
                  "The Canvas MCP tool listing exceeds the Canvas broker reply limit of " +
                      std::to_string(kMaxBrokerReplyBytes) + " bytes.");

  // One create at a time from here to the registration: a create that overlaps another closes
  // the other's connection instead of leaving it registered and unreachable.
  std::lock_guard serial(state.connection_create_lock);
  if (auto former = state.current_connection())
    close_external_agent_session_blocking(state, app, *former, std::nullopt);

  const auto& address = state.broker_address();
  if (!address)
    return refuse(Code::RuntimeUnavailable, "Canvas MCP broker address is unavailable.");
  std::string id = new_uuid_v4();
  std::string token = new_capability_token();
  std::uint64_t now = connection_clock(state);
  std::uint64_t expires_at = session_expiry(now);
  auto root = state.descriptor_root.with([](fs::path& path) { return path; });
  if (!root) return refuse(Code::ProcessError, "Descriptor root lock is poisoned.");

  std::string broker = address->to_string();
  auto descriptor = write_connection_descriptor(
      *root, id, ExternalAgentConnectionDescriptor{1, broker, token, id, expires_at});
  if (!descriptor) return std::unexpected(to_command_error(descriptor.error()));
  // Held in use while the connection lives, so that the start of another instance leaves it and
  // the start after this instance's end removes it.
  auto workspace = make_held_temporary_folder(*root, kConnectionWorkspacePrefix);
  if (!workspace) {
    ::unlink(descriptor->c_str());
    return refuse(Code::ProcessError,
                  "Failed to create the managed MCP workspace: " + workspace.error());
  }
  auto executable = running_executable_path();
  if (!executable) {
    std::error_code ignored;
    fs::remove_all(workspace->path, ignored);
    ::unlink(descriptor->c_str());
    return refuse(Code::ProcessError,
                  "Failed to resolve the bundled Canvas MCP executable: " + executable.error());
  }

  ExternalAgentSessionInit init;
  init.runtime = ExternalAgentRuntime::Codex;
  init.cli = AgentCliCommand{*executable, {}, "codex"};
  init.project_id = std::move(*project_id);
  init.project_name = std::move(*project_name);
  init.descriptor_path = *descriptor;
  init.tools = std::move(approved);
  init.workspace.emplace(SessionWorkspace::Kind::Temporary, std::move(workspace->path),
                         std::move(workspace->hold));
  init.is_connection = true;
  init.id = id;
  init.capability_token = std::move(token);
  init.clock_reading = now;
  auto session =
      new_external_agent_session(std::move(init), broker, app.executor().io().get_executor());
  state.register_session(session);
  state.set_current_connection(id);
  return reply(build_connection_info(*session, now, executable));
}

CommandResult inspect_external_agent_connection(ExternalAgentState& state) {
  auto id = state.current_connection();
  if (!id) return to_json(disconnected_connection_info());
  auto session = state.find_session(*id);
  if (session)
    return reply(
        build_connection_info(*session, connection_clock(state), running_executable_path()));
  state.clear_current_connection_if(*id);
  return to_json(disconnected_connection_info());
}

CommandResult revoke_external_agent_connection(const std::string& connection_id, AppHandle& app,
                                               ExternalAgentState& state) {
  auto id = state.current_connection();
  if (!id || *id != connection_id)
    return refuse(Code::SessionNotFound, "External Agent connection not found.");
  close_external_agent_session_blocking(state, app, connection_id, std::nullopt);
  // Only this connection stops being current: a create that replaced it meanwhile stays.
  state.clear_current_connection_if(connection_id);
  return to_json(disconnected_connection_info());
}

}  // namespace velmora::agent
