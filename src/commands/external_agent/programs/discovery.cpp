/*
 * Builds an ordered list of paths where an agent's program may be, then walks it until one entry
 * can be started. PATH entries come before the home folders, and duplicates keep their first
 * position, so the order of the list decides which installation wins. Each accepted entry becomes
 * a command that either starts the file itself or passes an npm script to node.
 */
#include "commands/external_agent/programs/discovery.hpp"

#include <sys/stat.h>

#include "commands/external_agent/programs/child_environment.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/process/program_search.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a regular file counts, while a dangling link or a folder does
// not.
bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// <entry>/<name> under the absolute entries of this process's PATH, in order.
std::vector<fs::path> path_candidates(std::string_view name) {
  return process::search_path_candidates(present_env("PATH").value_or(""), name,
                                         process::SearchEntries::Absolute);
}

// "/opt/bin/" has an empty file name and becomes "/opt/bin"; the root "/" is kept as it is.
fs::path without_trailing_separator(const fs::path& p) {
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
  return p;
}

// Compares whole components, so a folder such as "old_node_modules" does not match "node_modules".
// For "/usr/lib/node_modules/@openai/codex/bin/codex.js" the path has 8 components and the suffix
// 5, so the comparison starts after the first 3.
bool ends_with_components(const fs::path& path, std::string_view suffix) {
  fs::path tail(suffix);
  auto p = std::distance(path.begin(), path.end());
  auto t = std::distance(tail.begin(), tail.end());
  if (t > p) return false;
  auto it = path.begin();
  std::advance(it, p - t);
  return std::equal(it, path.end(), tail.begin(), tail.end());
}

}  // namespace

std::string_view agent_command_name(ExternalAgentRuntime runtime) {
  return to_string(runtime);
}

std::string_view npm_package_script(ExternalAgentRuntime runtime) {
  return runtime == ExternalAgentRuntime::Claude ? "node_modules/@anthropic-ai/claude-code/cli.js"
                                                 : "node_modules/@openai/codex/bin/codex.js";
}

bool same_candidate_path(const fs::path& a, const fs::path& b) {
  return without_trailing_separator(a) == without_trailing_separator(b);
}

void append_candidate_entries(std::vector<fs::path>& list, fs::path path) {
  for (const auto& existing : list)
    if (same_candidate_path(existing, path)) return;
  list.push_back(std::move(path));
}

std::optional<fs::path> first_existing_file(const std::vector<fs::path>& paths) {
  for (const auto& p : paths)
    if (regular_file_at(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> resolve_agent_home_dir() {
  for (auto name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
    if (auto value = present_env(name)) return fs::path(*value);
  return std::nullopt;
}

void find_cli_in_directory(std::vector<fs::path>& list, const fs::path& directory,
                           std::string_view name) {
  append_candidate_entries(list, directory / name);
}

std::vector<fs::path> agent_cli_candidates(ExternalAgentRuntime runtime) {
  std::vector<fs::path> list;
  auto name = agent_command_name(runtime);
  for (auto& candidate : path_candidates(name))
    append_candidate_entries(list, std::move(candidate));
  // Only the first present variable is considered: a relative HOME drops all the home folders,
  // even if USERPROFILE holds an absolute path.
  if (auto home = resolve_agent_home_dir(); home && home->is_absolute()) {
    for (auto sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin", "bin"})
      find_cli_in_directory(list, *home / sub, name);
    find_cli_in_directory(
        list, *home / (runtime == ExternalAgentRuntime::Claude ? ".claude/local" : ".codex/bin"),
        name);
  }
  return list;
}

std::optional<AgentCliCommand> choose_agent_cli(ExternalAgentRuntime runtime,
                                                const std::vector<fs::path>& candidates) {
  auto name = std::string(agent_command_name(runtime));
  for (const auto& candidate : candidates) {
    if (!regular_file_at(candidate)) continue;
    std::error_code ec;
    // The candidate is usually a link named after the tool, so the package script shows only in
    // the resolved target. If resolving fails, the candidate is judged as an ordinary program
    // below.
    fs::path target = fs::canonical(candidate, ec);
    if (!ec && ends_with_components(target, npm_package_script(runtime))) {
      AgentCliCommand found;
      found.executable_name = name + " (npm)";
      // With node found, the script is passed as an argument and needs no execute permission of
      // its own.
      if (auto node = process::find_program(present_env("PATH").value_or(""), "node")) {
        found.program = std::move(*node);
        found.args = {target.string()};
      } else if (process::is_executable_file(candidate)) {
        found.program = candidate;  // started through the script's own interpreter line
      } else {
        // Without node and without execute permission this install cannot be started, so the
        // search goes on to later candidates.
        continue;
      }
      return found;
    }
    // The program is the candidate path itself, not its resolved target, so a link is started
    // under its own name.
    if (process::is_executable_file(candidate)) return AgentCliCommand{candidate, {}, name};
  }
  return std::nullopt;
}

std::optional<AgentCliCommand> locate_agent_cli(ExternalAgentRuntime runtime) {
  return choose_agent_cli(runtime, agent_cli_candidates(runtime));
}

}  // namespace velmora::agent
