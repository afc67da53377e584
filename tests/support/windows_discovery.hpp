#pragma once
// The agent search of a Windows machine, as pure logic over path texts: the PATHEXT extension
// list, PATH and the user tool folders, npm .cmd shims beside their node_modules package, the
// npm folder under APPDATA, WindowsApps aliases and Claude Code's native install under
// LOCALAPPDATA. The Linux build does not search this way, so the rules live with the tests that
// check them; they take their environment and file checks as functions, to run over fake trees.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/programs/discovery.hpp"

namespace velmora::agent::windows_cli {

// The value of a variable when it is present (set and not empty).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// Whether a path names an existing regular file.
using FileCheck = std::function<bool(std::string_view)>;

// ".exe", ".cmd", ".bat" in PATHEXT order (trimmed, lower-cased, others dropped), the missing
// ones appended in that order.
std::vector<std::string> extension_list(const EnvLookup& env);
// A PATH value split on ";" with double quotes grouping.
std::vector<std::string> split_path_list(std::string_view value);
// <directory>\<relative>, "/" in the relative part written as "\".
std::string join(std::string_view directory, std::string_view relative);
// Paths compared component by component ("\" and "/" alike, doubled or trailing separators
// ignored, letter case kept).
bool same_path(std::string_view a, std::string_view b);
void append_candidate_entries(std::vector<std::string>& list, std::string path);
void find_cli_in_directory(std::vector<std::string>& list, std::string_view directory,
                           std::string_view name, const std::vector<std::string>& extensions);

std::vector<std::string> candidate_list(ExternalAgentRuntime runtime, const EnvLookup& env);
std::optional<AgentCliCommand> choose(ExternalAgentRuntime runtime,
                                      const std::vector<std::string>& candidates,
                                      const EnvLookup& env, const FileCheck& is_file);
std::optional<AgentCliCommand> locate_agent_cli(ExternalAgentRuntime runtime, const EnvLookup& env,
                                                const FileCheck& is_file);

}  // namespace velmora::agent::windows_cli
