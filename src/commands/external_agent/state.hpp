#pragma once
// The agent runtime's managed state (sessions, pending tool calls, the broker, the agent folders).
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

class AppHandle;

class ExternalAgentState {
 public:
  ExternalAgentState() = default;
  ExternalAgentState(const ExternalAgentState&) = delete;
  ExternalAgentState& operator=(const ExternalAgentState&) = delete;

 private:
  std::mutex mutex_;
};

// A new state; never fails (failures of its own preparation are kept inside it).
std::shared_ptr<ExternalAgentState> new_external_agent_state();

// Prepares the agent folders and starts the broker; an error text when the runtime is unavailable.
std::expected<void, std::string> prepare_external_agent_runtime(ExternalAgentState& state,
                                                                AppHandle& app);

}  // namespace velmora
