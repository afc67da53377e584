/*
 * Hands out agent state as a default-constructed object under shared ownership, so each call
 * yields a separate state.
 */
#include "commands/external_agent/state.hpp"

namespace velmora {

std::shared_ptr<ExternalAgentState> new_external_agent_state() {
  return std::make_shared<ExternalAgentState>();
}

std::expected<void, std::string> prepare_external_agent_runtime(ExternalAgentState&, AppHandle&) {
  return std::unexpected("external Agent broker is unavailable");
}

}  // namespace velmora
