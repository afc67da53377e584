#pragma once
// The environment of every agent child process: rebuilt from an allow-list instead of inherited,
// plus the three variables through which the agent's MCP bridge reaches the broker.
#include <array>
#include <string>
#include <string_view>

#include "platform/process/environment.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::agent {

inline constexpr std::string_view kBrokerAddressVar = "STORYBOARD_EXTERNAL_AGENT_BROKER";
inline constexpr std::string_view kBrokerTokenVar = "STORYBOARD_EXTERNAL_AGENT_TOKEN";
inline constexpr std::string_view kBrokerSessionVar = "STORYBOARD_EXTERNAL_AGENT_SESSION";

// The variables copied from this process, in this order, when present (set and not empty).
inline constexpr std::array<std::string_view, 14> kAgentEnvironmentAllowList = {
    "PATH",   "HOME",    "USER", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "SystemRoot",
    "WINDIR", "ComSpec", "TEMP", "TMP",         "TMPDIR",  "LANG",         "LC_ALL"};

// What an agent's MCP bridge needs to reach the broker. The token is a credential.
struct AgentBrokerEnv {
  std::string broker_address;
  std::string token;
  std::string session_id;
};

using process::present_env;

// Clears the command's environment, copies the allow-listed variables, sets NO_COLOR=1 and
// TERM=dumb, and the three broker variables when a broker is given. Callers may add variables
// afterwards (CODEX_HOME).
void apply_agent_environment(process::ChildCommand& command, const AgentBrokerEnv* broker);

}  // namespace velmora::agent
