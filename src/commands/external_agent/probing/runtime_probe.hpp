#pragma once
// Which command-line agents are usable: for Codex and for Claude Code, whether the tool is
// installed, whether its help lists the structured stdio protocol the adapters drive, and
// whether a user is signed in. Every failure becomes a status record; nothing here fails.
//
// Codex is asked about its sign-in against a throw-away CODEX_HOME that holds only a copy of the
// user's auth.json, inside a "storyboard-codex-diagnostic-XXXXXX" folder of the agent workspace
// root that is removed when the probe ends; should the application die first, the start-up sweep
// of that root removes it. The user's own Codex home is only read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/command_spec.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "commands/external_agent/protocol/runtime.hpp"
#include "util/async.hpp"

namespace velmora {
class ExternalAgentState;
}

namespace velmora::agent {

inline constexpr std::string_view kIncompatibleMessage =
    "The installed CLI does not expose the required structured stdio protocol.";

// "<name> CLI was not found. Install it ..." with nothing found.
ExternalAgentRuntimeStatus not_installed_status(ExternalAgentRuntime runtime);
// The failure text cut to 512 characters (a cut text ends with "...[truncated]").
ExternalAgentRuntimeStatus error_status(ExternalAgentRuntime runtime, std::string executable_name,
                                        std::string_view failure);
// incompatible (whatever `authenticated` is), authRequired or ready.
ExternalAgentRuntimeStatus probed_status(ExternalAgentRuntime runtime, std::string executable_name,
                                         std::optional<std::string> version, bool compatible,
                                         bool authenticated);

// The first white-space separated word that, once trimmed to letters, digits, "-" and ".", holds
// a digit and a "." and has at most 64 bytes: "codex-cli 0.46.0" gives 0.46.0.
std::optional<std::string> parse_cli_version(std::string_view text);

// A probe's status and the installed program it judged: a session starts the program the probe
// found rather than searching again.
struct RuntimeProbe {
  ExternalAgentRuntimeStatus status;
  std::optional<AgentCliCommand> cli;  // none when nothing was found
};

// The Codex diagnostic home is made in `workspace_root`.
async::Task<RuntimeProbe> probe_agent_runtime(ExternalAgentRuntime runtime,
                                              std::filesystem::path workspace_root);
// Both probes side by side in one task; Codex first.
async::Task<std::pair<ExternalAgentRuntimeStatus, ExternalAgentRuntimeStatus>> join_runtime_probes(
    std::filesystem::path workspace_root);

// The command: both statuses as a JSON array, Codex first. Runs the probes on an event loop of
// the calling (blocking) thread.
CommandResult diagnose_external_agent_runtimes(ExternalAgentState& state);

}  // namespace velmora::agent
