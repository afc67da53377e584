#include "commands/external_agent/programs/child_environment.hpp"

#include <cstdlib>

namespace velmora::agent {

std::optional<std::string> present_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void apply_agent_environment(process::ChildCommand& command, const AgentBrokerEnv* broker) {
  command.environment.clear();
  for (auto name : kAgentEnvironmentAllowList)
    if (auto value = present_env(name)) command.set_env(std::string(name), *value);
  command.set_env("NO_COLOR", "1");
  command.set_env("TERM", "dumb");
  if (broker != nullptr) {
    command.set_env(std::string(kBrokerAddressVar), broker->broker_address);
    command.set_env(std::string(kBrokerTokenVar), broker->token);
    command.set_env(std::string(kBrokerSessionVar), broker->session_id);
  }
}

}  // namespace velmora::agent
