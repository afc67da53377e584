#include "commands/dreamina/cli_locate.hpp"

#include <cstdlib>
#include <map>
#include <system_error>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace velmora::dreamina {
namespace {

// The components of a path text, and whether it starts at the root.
std::pair<bool, std::vector<std::string_view>> path_components(std::string_view path) {
  bool rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return {rooted, parts};
}

}  // namespace

std::optional<std::string> present_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> resolve_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
    if (auto value = present_env(name)) return value;
  return std::nullopt;
}

std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    auto end = value.find(':', start);
    entries.emplace_back(value.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

std::optional<std::string> join_search_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

void append_candidate_entries(std::vector<std::string>& list, const std::string& path) {
  if (path.empty()) return;
  auto wanted = path_components(path);
  for (const auto& existing : list)
    if (path_components(existing) == wanted) return;
  list.push_back(path);
}

std::vector<std::filesystem::path> dreamina_cli_candidates() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  if (auto path = present_env("PATH"))
    for (const auto& dir : split_search_path(*path))
      candidates.push_back(fs::path(dir) / "dreamina");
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
  if (auto own = present_env("HOME"))
    out.emplace_back("HOME", *own);
  else if (home)
    out.emplace_back("HOME", *home);
  for (const char* name : {"USER", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
    if (auto value = present_env(name)) out.emplace_back(name, *value);

  std::vector<std::string> dirs;
  if (auto path = present_env("PATH")) dirs = split_search_path(*path);
  if (auto appdata = present_env("APPDATA")) append_candidate_entries(dirs, *appdata + "/npm");
  if (auto local = present_env("LOCALAPPDATA"))
    append_candidate_entries(dirs, *local + "/Microsoft/WindowsApps");
  if (home) append_candidate_entries(dirs, *home + "/.dreamina/bin");
  if (auto joined = join_search_path(dirs)) out.emplace_back("PATH", *joined);
  return out;
}

std::vector<std::string> dreamina_cli_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (auto& [name, value] : dreamina_cli_env_overrides()) env[name] = value;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

DreaminaErrorKind classify_dreamina_cli_error(std::string_view text) {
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
