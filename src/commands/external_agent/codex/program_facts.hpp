#pragma once
// What a session start must learn of the Codex program it starts, beyond what the probe tells:
// the model catalog with the models' own tool choices taken back, and whether the app-server
// takes an approval mode on the velmora MCP server entry (a Codex that does not know the setting
// refuses to start over it). Learning them runs the program twice, which can take seconds; they
// are kept per program in the application's cache folder and learned again once the program
// changes (another path, size, modification time or version).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "platform/process/process_tree.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace velmora::agent {

struct CodexProgramFacts {
  std::optional<Json> catalog;  // nothing: the program prints none (an older Codex)
  bool takes_tool_approval_mode = true;
};

// The text that names one Codex program: the command (program and leading arguments) with the
// resolved path, size and modification time of every file it names, and the version it reports.
std::string codex_program_identity(const AgentCliCommand& cli, std::string_view version);

// The cache file of the program with that identity inside the cache folder.
std::filesystem::path codex_program_facts_file(const std::filesystem::path& cache_folder,
                                               std::string_view identity);

// The facts kept in a cache file's bytes, when they are the facts of that identity.
std::optional<CodexProgramFacts> read_codex_program_facts(std::string_view bytes,
                                                          std::string_view identity);
std::string write_codex_program_facts(const CodexProgramFacts& facts, std::string_view identity);

// Whether an app-server that failed to start (its exit status was not success) refused the
// approval-mode setting as one it does not know, by what it wrote to its error output.
bool refused_tool_approval_mode(std::string_view error_output);

// The facts of the located program, from the cache when it holds them, else learned by running
// `debug models` (in the isolated home) and `approval_check` (the app-server's own command line,
// which ends at once on its empty input, or is ended after `check_timeout`) and kept for the next
// start. A check that does not end or fails for another reason counts as taking the setting, and
// is kept so; a catalog run that does not end keeps nothing. The cache folder is the
// application's; without one nothing is kept.
async::Task<CodexProgramFacts> codex_program_facts(
    AgentCliCommand cli, std::string version, std::filesystem::path isolated_home,
    process::ChildCommand approval_check, std::optional<std::filesystem::path> cache_folder,
    std::chrono::milliseconds check_timeout = kAppServerCheckTimeout);

// <user cache folder>/<application identifier>/codex-programs, when there is a cache folder.
std::optional<std::filesystem::path> codex_program_cache_folder();

}  // namespace velmora::agent
