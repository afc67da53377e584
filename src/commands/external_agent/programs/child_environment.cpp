/*
 * Gives an agent's child command a freshly built environment: two fixed settings, plus the
 * broker's connection values when a broker is passed, over the allow-listed variables.
 */
#include "commands/external_agent/programs/child_environment.hpp"

namespace velmora::agent {

void apply_agent_environment(process::ChildCommand& command, const AgentBrokerEnv* broker) {
  process::Environment settings = {{"NO_COLOR", "1"}, {"TERM", "dumb"}};
  if (broker != nullptr) {
    settings.emplace_back(kBrokerAddressVar, broker->broker_address);
    settings.emplace_back(kBrokerTokenVar, broker->token);
    settings.emplace_back(kBrokerSessionVar, broker->session_id);
  }
  // This assignment replaces whatever environment the command already had, so earlier additions
  // are lost.
  command.environment = process::child_environment(
      {.base = process::EnvironmentRule::Base::Listed, .copied = kAgentEnvironmentAllowList},
      settings);
}

}  // namespace velmora::agent
