#include "commands/external_agent/session/session.hpp"

#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/session/session_io.hpp"

#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/session/capability.hpp"
#include "util/uuid.hpp"

#include <algorithm>
#include <system_error>

namespace velmora::agent {
namespace {

ToolManifest manifest_of(std::vector<ExternalAgentToolDefinition> tools) {
  ToolManifest manifest;
  for (auto& tool : tools) {
    std::string name = tool.name;
    manifest.insert_or_assign(std::move(name), std::move(tool));
  }
  return manifest;
}

}  // namespace

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

ExternalAgentSession::ExternalAgentSession(ExternalAgentSessionInit init,
                                           std::string broker_address,
                                           std::unique_ptr<SessionIo> io)
    : ExternalAgentSession(std::move(init), std::move(broker_address), std::move(io),
                           init.clock_reading.value_or(now_unix_millis())) {}

ExternalAgentSession::~ExternalAgentSession() = default;

// One clock reading gives the expiry; a connection takes its creation time from the same reading,
// a managed session from a second one.
ExternalAgentSession::ExternalAgentSession(ExternalAgentSessionInit&& init,
                                           std::string broker_address,
                                           std::unique_ptr<SessionIo> io,
                                           std::uint64_t clock_reading)
    : id(init.id.empty() ? new_uuid_v4() : std::move(init.id)),
      runtime(init.runtime),
      capability_token(init.capability_token.empty() ? new_capability_token()
                                                     : std::move(init.capability_token)),
      broker_environment{std::move(broker_address), capability_token, id},
      cli(std::move(init.cli)),
      model(std::move(init.model)),
      project_id(std::move(init.project_id)),
      project_name(std::move(init.project_name)),
      descriptor_path(std::move(init.descriptor_path)),
      tool_manifest(manifest_of(std::move(init.tools))),
      expires_at(session_expiry(clock_reading)),
      created_at(init.is_connection ? clock_reading : now_unix_millis()),
      is_connection(init.is_connection),
      workspace(std::move(init.workspace)),
      io(std::move(io)),
      resumed(init.resumed) {
  provider_session_id.set(std::move(init.provider_session_id));
  if (is_connection) active_turn_id.set("managed-" + id);
}

bool ExternalAgentSession::accepts_capability(std::string_view session_id, std::string_view token,
                                              std::uint64_t now_ms) const {
  bool id_matches = equal_in_constant_time(session_id, id);
  bool token_matches = equal_in_constant_time(token, capability_token);
  return !closed.load() && now_ms < expires_at && id_matches && token_matches;
}

void ExternalAgentSession::note_activity(std::uint64_t now_ms) {
  std::uint64_t unset = 0;
  first_activity_at.compare_exchange_strong(unset, now_ms);
  last_activity_at.store(now_ms);
}

bool ExternalAgentSession::count_call(std::string_view tool_name) {
  if (!tool_manifest.contains(std::string(tool_name))) return false;
  call_count.fetch_add(1);
  return true;
}

bool ExternalAgentSession::mark_closed() {
  return !closed.exchange(true);
}

std::shared_ptr<ExternalAgentSession> new_external_agent_session(ExternalAgentSessionInit init,
                                                                 std::string broker_address,
                                                                 async::Executor executor) {
  return std::make_shared<ExternalAgentSession>(std::move(init), std::move(broker_address),
                                                std::make_unique<SessionIo>(executor));
}

std::expected<std::filesystem::path, ExternalAgentError> lookup_session_workspace(
    ExternalAgentSession& session) {
  auto path = session.workspace.with(
      [](std::optional<SessionWorkspace>& slot) -> std::optional<std::filesystem::path> {
        if (!slot) return std::nullopt;
        return slot->path();
      });
  if (!path)
    return std::unexpected(
        agent_error(AgentErrorCode::ProcessError, "Workspace lock is poisoned."));
  if (!*path)
    return std::unexpected(
        agent_error(AgentErrorCode::SessionNotFound, "Session workspace is closed."));
  return **path;
}

namespace {
void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
}  // namespace

void register_turn_attachments(ExternalAgentSession& session, const std::string& turn_id,
                               std::optional<StagedAttachments> staged) {
  if (!staged) return;
  auto replaced =
      session.turn_attachments.with([&](std::map<std::string, std::filesystem::path>& folders) {
        std::optional<std::filesystem::path> former;
        if (auto it = folders.find(turn_id); it != folders.end()) former = std::move(it->second);
        folders.insert_or_assign(turn_id, staged->folder);
        return former;
      });
  if (replaced && *replaced != staged->folder) remove_folder(*replaced);
}

void release_turn_attachments(ExternalAgentSession& session,
                              const std::optional<std::string>& turn_id) {
  if (!turn_id) return;
  auto removed =
      session.turn_attachments.with([&](std::map<std::string, std::filesystem::path>& folders)
                                        -> std::optional<std::filesystem::path> {
        auto node = folders.extract(*turn_id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
      });
  if (removed) remove_folder(*removed);
}

void clear_turn_attachments(ExternalAgentSession& session) {
  for (const auto& [turn, folder] : session.turn_attachments.take()) remove_folder(folder);
}

void note_completed_turn(ExternalAgentSession& session, const std::string& turn_id) {
  session.completed_turn_ids.with([&](std::vector<std::string>& ids) {
    ids.push_back(turn_id);
    if (ids.size() > kMaxRememberedCompletedTurns) ids.erase(ids.begin());
  });
}

bool turn_completed(ExternalAgentSession& session, const std::string& turn_id) {
  return session.completed_turn_ids.with([&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), turn_id) != ids.end();
  });
}

}  // namespace velmora::agent
