#pragma once
// Finding the user's installed command-line agents. Nothing is run and nothing is cached: each
// call reads the environment and the file system anew.
//
// On Linux the search takes, in order: the absolute entries of PATH (empty and relative entries
// are skipped, so a planted ./claude never wins), then the user tool folders under the home
// folder (.local/bin, .npm-global/bin, .bun/bin, .cargo/bin, bin, then .claude/local for Claude
// Code or .codex/bin for Codex). A candidate <folder>/<name> counts when it is an executable
// regular file after following links. An npm install (a link into the package's script) is
// reported as "<name> (npm)" and started as node plus the script when node is on PATH.
//
// The Windows policy (PATHEXT, npm .cmd shims beside node_modules, WindowsApps aliases) is not
// built on Linux; its rules are kept as pure path logic beside the tests that check them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/protocol/runtime.hpp"

namespace velmora::agent {

struct AgentCliCommand {
  std::filesystem::path program;  // absolute path of what to start
  std::vector<std::string> args;  // arguments that come before the caller's (the npm script)
  std::string executable_name;    // "claude", "codex", or "claude (npm)" / "codex (npm)"
};

// "codex" or "claude".
std::string_view agent_command_name(ExternalAgentRuntime runtime);
// The script of the tool's npm package, relative to the folder that holds node_modules.
std::string_view npm_package_script(ExternalAgentRuntime runtime);

// Appends the path unless an equal path is already in the list (paths compare component by
// component; a doubled or trailing separator makes no difference, letter case does).
void append_candidate_entries(std::vector<std::filesystem::path>& list, std::filesystem::path path);
bool same_candidate_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The first path that names an existing regular file (links followed).
std::optional<std::filesystem::path> first_existing_file(
    const std::vector<std::filesystem::path>& paths);

// The first present (set and not empty) of HOME, USERPROFILE, APPDATA, LOCALAPPDATA.
std::optional<std::filesystem::path> resolve_agent_home_dir();

// Appends <directory>/<name>.
void find_cli_in_directory(std::vector<std::filesystem::path>& list,
                           const std::filesystem::path& directory, std::string_view name);

// The candidate list of the Linux policy, in search order.
std::vector<std::filesystem::path> agent_cli_candidates(ExternalAgentRuntime runtime);
// The first accepted candidate.
std::optional<AgentCliCommand> choose_agent_cli(
    ExternalAgentRuntime runtime, const std::vector<std::filesystem::path>& candidates);

std::optional<AgentCliCommand> locate_agent_cli(ExternalAgentRuntime runtime);

}  // namespace velmora::agent
