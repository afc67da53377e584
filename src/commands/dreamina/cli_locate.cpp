/*
 * Gathers the places where the tool may be installed from environment variables and fixed paths,
 * and picks the first that exists. The same variables supply the overrides laid over the inherited
 * environment for the tool's child process, where further folders are put at the end of PATH. A
 * separate function sorts failure text by looking for known phrases. The environment is read again
 * on each call, as no result is kept here.
 */
#include "commands/dreamina/cli_locate.hpp"

#include <system_error>

#include "platform/process/program_search.hpp"
#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

// The components of a path text, and whether it starts at the root.
std::pair<bool, std::vector<std::string_view>> path_components(std::string_view path) {
  bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that a final component without a separator is still
  // added. "/usr//bin/" gives rooted with "usr" and "bin". The parts are views into `path` and
  // must not outlive it.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return {rooted, parts};
}

}  // namespace

std::optional<std::string> resolve_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
    if (auto value = present_env(name)) return value;
  return std::nullopt;
}

void append_candidate_entries(std::vector<std::string>& list, const std::string& path) {
  if (path.empty()) return;
  // "/a/b/" and "/a//b" count as equal, but "a/b" does not equal "/a/b", since only one starts at
  // the root. A new path is added in its own spelling.
  auto wanted = path_components(path);
  for (const auto& existing : list)
    if (path_components(existing) == wanted) return;
  list.push_back(path);
}

std::vector<std::filesystem::path> dreamina_cli_candidates() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  // The order of the pushes is the order of preference, because first_existing_path stops at the
  // first hit.
  if (auto path = present_env("PATH"))
    candidates = process::search_path_candidates(*path, "dreamina", process::SearchEntries::All);
  if (auto home = resolve_home_dir()) {
    fs::path h(*home);
    candidates.push_back(h / ".dreamina/bin/dreamina");
    candidates.push_back(h / ".local/bin/dreamina");
    candidates.push_back(h / kPackageManagerHomeFolder / "bin/dreamina");
    candidates.push_back(h / "bin/dreamina");
  }
  if (auto appdata = present_env("APPDATA")) {
    fs::path npm = fs::path(*appdata) / "npm";
    for (const char* name : {"dreamina.cmd", "dreamina.exe", "dreamina"})
      candidates.push_back(npm / name);
  }
  for (const char* fixed :
       {"/opt/homebrew/bin/dreamina", "/usr/local/bin/dreamina", "/usr/bin/dreamina"})
    candidates.emplace_back(fixed);
  return candidates;
}

std::optional<std::filesystem::path> first_existing_path(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With the error_code form a path that cannot be examined does not throw; it counts as missing
    // and the search goes on.
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_dreamina_cli() {
  return first_existing_path(dreamina_cli_candidates());
}

std::vector<std::pair<std::string, std::string>> dreamina_cli_env_overrides() {
  std::vector<std::pair<std::string, std::string>> out;
  auto home = resolve_home_dir();
  // Where HOME is not present, the child still gets one from the first other home variable found.
  if (auto own = present_env("HOME"))
    out.emplace_back("HOME", *own);
  else if (home)
    out.emplace_back("HOME", *home);
  for (const char* name : {"USER", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
    if (auto value = present_env(name)) out.emplace_back(name, *value);

  // The user's own entries stay in front, so the folders added below are searched only after them.
  std::vector<std::string> dirs;
  if (auto path = present_env("PATH")) dirs = process::split_search_path(*path);
  if (auto appdata = present_env("APPDATA")) append_candidate_entries(dirs, *appdata + "/npm");
  if (auto local = present_env("LOCALAPPDATA"))
    append_candidate_entries(dirs, *local + "/Microsoft/WindowsApps");
  if (home) append_candidate_entries(dirs, *home + "/.dreamina/bin");
  // Without a joined text no override is made, which leaves the inherited PATH as it is.
  if (auto joined = process::join_search_path(dirs)) out.emplace_back("PATH", *joined);
  return out;
}

process::Environment dreamina_cli_environment() {
  return process::child_environment({.base = process::EnvironmentRule::Base::Inherited},
                                    dreamina_cli_env_overrides());
}

DreaminaErrorKind classify_dreamina_cli_error(std::string_view text) {
  // The phrases below are written in lower case, so the text must be too. Both flags can be set at
  // once: "dial tcp: session closed" counts as network and as login.
  auto lower = utf8::to_lower(text);
  DreaminaErrorKind kind;
  kind.network =
      contains_any(lower, {"do request", "eof", "i/o timeout", "no such host", "connection refused",
                           "connection reset", "dial tcp", "tls", "context deadline exceeded",
                           "network is unreachable", "temporary failure in name resolution"});
  kind.login =
      contains_any(lower, {"login", "auth", "token", "session", "未登录", "请先登录", "unauthor"});
  return kind;
}

}  // namespace velmora::dreamina
