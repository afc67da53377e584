#pragma once
// The agent family's managed state, shared by the shell and every agent task: the session
// registry, the broker's listener and the folders in which agent workspaces and connection
// descriptors live.
#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "commands/external_agent/broker/broker_host.hpp"
#include "commands/external_agent/broker/listener.hpp"
#include "commands/external_agent/broker/tuning.hpp"
#include "commands/external_agent/session/tuning.hpp"
#include "util/poisonable.hpp"

namespace velmora {

class AppHandle;
struct AppPaths;

namespace agent {
class ExternalAgentSession;
class PendingToolCalls;
}  // namespace agent

class ExternalAgentState : public agent::BrokerHost,
                           public std::enable_shared_from_this<ExternalAgentState> {
 public:
  using SessionPtr = std::shared_ptr<agent::ExternalAgentSession>;

  ExternalAgentState(std::optional<std::string> startup_error,
                     std::optional<agent::LoopbackListener> listener,
                     std::filesystem::path workspace_root, std::filesystem::path descriptor_root);
  ~ExternalAgentState();
  ExternalAgentState(const ExternalAgentState&) = delete;
  ExternalAgentState& operator=(const ExternalAgentState&) = delete;

  // Why the broker cannot run: the listener's bind failure, else the failure to prepare the
  // provisional workspace folder.
  const std::optional<std::string>& startup_error() const { return startup_error_; }
  // The bound listener's loopback address; none when binding failed.
  const std::optional<agent::BrokerAddress>& broker_address() const { return broker_address_; }

  // Filled at start; taken, and left empty, by the broker start.
  Poisonable<std::optional<agent::LoopbackListener>> broker_listener;
  Poisonable<std::filesystem::path> workspace_root;
  Poisonable<std::filesystem::path> descriptor_root;
  // Set once the broker's accept loop has been started.
  std::atomic<bool> broker_running{false};
  // Read by the broker when it starts; tests change it before.
  agent::BrokerTuning broker_tuning;
  // The time limits of managed sessions; tests shorten them.
  agent::SessionTuning session_tuning;

  // The tool calls that wait for the interface, for all sessions.
  agent::PendingToolCalls& pending_tool_calls() override { return *pending_tool_calls_; }

  // The session registry (many readers or one writer; the lock is held only for the map
  // operation). Registering an id that is already present drops the older record.
  void register_session(SessionPtr session);
  SessionPtr find_session(const std::string& id) const override;
  SessionPtr remove_session(const std::string& id);
  std::vector<SessionPtr> sessions() const;

  // The one managed connection that is currently open.
  std::optional<std::string> current_connection() const override;
  void set_current_connection(std::optional<std::string> session_id);
  // Empties the current connection when it is `session_id`; whether it was.
  bool clear_current_connection_if(const std::string& session_id);
  // Held by a connection create from its first look at the current connection to its
  // registration, so that overlapping creates cannot leave a second live connection behind.
  // Creates run on the blocking pool, so a blocking lock costs no event-loop thread.
  std::mutex connection_create_lock;

 private:
  std::optional<std::string> startup_error_;
  std::optional<agent::BrokerAddress> broker_address_;
  mutable std::shared_mutex sessions_mutex_;
  std::map<std::string, SessionPtr> sessions_;
  mutable std::shared_mutex connection_mutex_;
  std::optional<std::string> current_connection_;
  std::unique_ptr<agent::PendingToolCalls> pending_tool_calls_;
};

// A new state rooted provisionally in the private agent folder under the temporary folder (old
// workspaces there swept) with the broker's listener bound. Never fails: a failure is kept as
// the startup error.
std::shared_ptr<ExternalAgentState> new_external_agent_state();
// The same with the provisional workspace root given.
std::shared_ptr<ExternalAgentState> new_external_agent_state(
    const std::filesystem::path& provisional_root);

// Moves the workspace and descriptor roots to the per-user folders (sweeping old workspaces
// there) and starts the broker; the failed step's text when the runtime is unavailable.
std::expected<void, std::string> prepare_external_agent_runtime(ExternalAgentState& state,
                                                                AppHandle& app);
// The folder steps of the above alone.
std::expected<void, std::string> prepare_external_agent_roots(ExternalAgentState& state,
                                                              const AppPaths& paths);

// Takes the listener and starts the broker's accept loop.
std::expected<void, std::string> start_external_agent_broker(
    std::shared_ptr<ExternalAgentState> state, AppHandle& app);

}  // namespace velmora
