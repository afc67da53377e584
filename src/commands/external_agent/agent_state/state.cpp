#include "commands/external_agent/agent_state/state.hpp"

#include <mutex>

#include "base/app_handle.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/broker/canvas_broker.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "commands/external_agent/session/session.hpp"

namespace velmora {
namespace fs = std::filesystem;

ExternalAgentState::ExternalAgentState(std::optional<std::string> startup_error,
                                       std::optional<agent::LoopbackListener> listener,
                                       fs::path workspace_root_path, fs::path descriptor_root_path)
    : workspace_root(std::move(workspace_root_path)),
      descriptor_root(std::move(descriptor_root_path)),
      startup_error_(std::move(startup_error)),
      pending_tool_calls_(std::make_unique<agent::PendingToolCalls>()) {
  if (listener) broker_address_ = listener->address;
  broker_listener.with(
      [&](std::optional<agent::LoopbackListener>& slot) { slot = std::move(listener); });
}

ExternalAgentState::~ExternalAgentState() = default;

void ExternalAgentState::register_session(SessionPtr session) {
  std::unique_lock lock(sessions_mutex_);
  std::string id = session->id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
}

ExternalAgentState::SessionPtr ExternalAgentState::find_session(const std::string& id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

ExternalAgentState::SessionPtr ExternalAgentState::remove_session(const std::string& id) {
  std::unique_lock lock(sessions_mutex_);
  auto node = sessions_.extract(id);
  return node ? std::move(node.mapped()) : nullptr;
}

std::vector<ExternalAgentState::SessionPtr> ExternalAgentState::sessions() const {
  std::shared_lock lock(sessions_mutex_);
  std::vector<SessionPtr> out;
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

std::optional<std::string> ExternalAgentState::current_connection() const {
  std::shared_lock lock(connection_mutex_);
  return current_connection_;
}

void ExternalAgentState::set_current_connection(std::optional<std::string> session_id) {
  std::unique_lock lock(connection_mutex_);
  current_connection_ = std::move(session_id);
}

bool ExternalAgentState::clear_current_connection_if(const std::string& session_id) {
  std::unique_lock lock(connection_mutex_);
  if (current_connection_ != session_id) return false;
  current_connection_.reset();
  return true;
}

std::shared_ptr<ExternalAgentState> new_external_agent_state() {
  return new_external_agent_state(agent::provisional_workspace_root());
}

std::shared_ptr<ExternalAgentState> new_external_agent_state(const fs::path& provisional_root) {
  std::optional<std::string> workspace_failure;
  // The root and the folder above it are private to the user; a root that fails that check is
  // neither used nor swept.
  if (auto ready = agent::ensure_private_folder(provisional_root, 2); ready)
    agent::sweep_stale_workspaces(provisional_root);
  else
    workspace_failure = "failed to prepare external Agent workspaces: " + ready.error();
  auto bound = agent::bind_loopback_broker();
  std::optional<std::string> startup_error =
      bound ? std::move(workspace_failure) : std::optional<std::string>(bound.error());
  std::optional<agent::LoopbackListener> listener;
  if (bound) listener = std::move(*bound);
  return std::make_shared<ExternalAgentState>(
      std::move(startup_error), std::move(listener), provisional_root,
      provisional_root / agent::kProvisionalDescriptorFolderName);
}

std::expected<void, std::string> prepare_external_agent_roots(ExternalAgentState& state,
                                                              const AppPaths& paths) {
  auto local = paths.app_local_data_dir();
  if (!local)
    return std::unexpected("failed to resolve external Agent cache directory: " + local.error());
  fs::path workspaces = *local / agent::kWorkspaceRootRelative;
  if (auto ready = agent::ensure_private_folder(workspaces, 2); !ready)
    return std::unexpected("failed to prepare external Agent cache: " + ready.error());
  agent::sweep_stale_workspaces(workspaces);
  if (!state.workspace_root.with([&](fs::path& root) { root = workspaces; }))
    return std::unexpected(std::string("external Agent workspace root lock is poisoned"));

  auto data = paths.app_data_dir();
  if (!data)
    return std::unexpected("failed to resolve Canvas MCP descriptor directory: " + data.error());
  fs::path descriptors = *data / agent::kDescriptorFolderName;
  if (auto ready = agent::ensure_private_folder(descriptors, 1); !ready)
    return std::unexpected("failed to prepare Canvas MCP descriptors: " + ready.error());
  // The connections' workspaces that an earlier run left there.
  agent::sweep_stale_workspaces(descriptors);
  if (!state.descriptor_root.with([&](fs::path& root) { root = descriptors; }))
    return std::unexpected(std::string("Canvas MCP descriptor root lock is poisoned"));
  return {};
}

std::expected<void, std::string> prepare_external_agent_runtime(ExternalAgentState& state,
                                                                AppHandle& app) {
  agent::close_sessions_when_the_application_ends(state.shared_from_this(), app);
  if (auto roots = prepare_external_agent_roots(state, app.paths()); !roots) return roots;
  return start_external_agent_broker(state.shared_from_this(), app);
}

std::expected<void, std::string> start_external_agent_broker(
    std::shared_ptr<ExternalAgentState> state, AppHandle& app) {
  auto taken = state->broker_listener.with([](std::optional<agent::LoopbackListener>& slot) {
    return std::exchange(slot, std::nullopt);
  });
  if (!taken) return std::unexpected(std::string("external Agent broker lock is poisoned"));
  if (!*taken) {
    if (state->broker_running.load())
      return std::unexpected(std::string("external Agent broker is already running"));
    if (state->startup_error()) return std::unexpected(*state->startup_error());
    return std::unexpected(std::string("external Agent broker is unavailable"));
  }
  agent::BrokerTuning tuning = state->broker_tuning;
  auto launched = agent::launch_canvas_broker(std::move(**taken), app, state, std::move(tuning));
  if (launched) state->broker_running.store(true);
  return launched;
}

}  // namespace velmora
