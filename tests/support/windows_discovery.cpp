/*
 * Builds an ordered list of paths where an agent's command could lie on Windows, then picks the
 * first that can be started. candidate_list works on path texts alone, from PATH, the home
 * folder's tool directories and the application data folders; choose walks the list and asks the
 * caller's file check. An .exe is started directly, while a .cmd shim gives way to node running
 * the package script beside it. Order is priority at each stage, so moving a step changes which
 * installation wins.
 */
#include "support/windows_discovery.hpp"

#include <algorithm>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::agent::windows_cli {
namespace {

// The loop goes one step past the end so that the last component is closed like the others. Empty
// pieces are dropped: "C:\a//b\" gives "C:", "a" and "b". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view parent_of(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

}  // namespace

std::vector<std::string> extension_list(const EnvLookup& env) {
  std::vector<std::string> out;
  auto add = [&out](std::string ext) {
    if ((ext == ".exe" || ext == ".cmd" || ext == ".bat") &&
        std::find(out.begin(), out.end(), ext) == out.end())
      out.push_back(std::move(ext));
  };
  // A PATHEXT of ".COM; .BAT;.EXE;.bat" gives .bat and .exe here, and .cmd comes from the calls
  // after the loop.
  if (auto pathext = env("PATHEXT")) {
    std::string text = utf8::decode_lossy(*pathext);
    std::string_view rest = text;
    for (;;) {
      auto semi = rest.find(';');
      add(ascii_lower(utf8::trim_white_space(rest.substr(0, semi))));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  add(".exe");
  add(".cmd");
  add(".bat");
  return out;
}

// Quotes are dropped and a semicolon between them is kept: "C:\a;b";D:\c gives C:\a;b and D:\c.
// Empty entries are skipped, and an unclosed quote takes in the rest of the value.
std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::string join(std::string_view directory, std::string_view relative) {
  std::string out(directory);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  for (char c : relative) out += c == '/' ? '\\' : c;
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

// The earliest entry stays, so a directory listed twice in PATH keeps its first position.
void append_candidate_entries(std::vector<std::string>& list, std::string path) {
  for (const auto& existing : list)
    if (same_path(existing, path)) return;
  list.push_back(std::move(path));
}

void find_cli_in_directory(std::vector<std::string>& list, std::string_view directory,
                           std::string_view name, const std::vector<std::string>& extensions) {
  for (const auto& ext : extensions)
    append_candidate_entries(list, join(directory, std::string(name) + ext));
}

std::vector<std::string> candidate_list(ExternalAgentRuntime runtime, const EnvLookup& env) {
  std::vector<std::string> list;
  auto name = agent_command_name(runtime);
  auto extensions = extension_list(env);
  if (auto path = env("PATH"))
    for (const auto& dir : split_path_list(*path))
      find_cli_in_directory(list, dir, name, extensions);
  // The first variable present serves as home; APPDATA and LOCALAPPDATA count here as last resorts
  // and are searched again below for their own folders.
  std::optional<std::string> home;
  for (auto var : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA"})
    if ((home = env(var))) break;
  if (home) {
    for (auto sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin", "bin"})
      find_cli_in_directory(list, join(*home, sub), name, extensions);
    find_cli_in_directory(
        list, join(*home, runtime == ExternalAgentRuntime::Claude ? ".claude/local" : ".codex/bin"),
        name, extensions);
  }
  if (auto appdata = env("APPDATA"))
    find_cli_in_directory(list, join(*appdata, "npm"), name, extensions);
  if (auto local = env("LOCALAPPDATA")) {
    append_candidate_entries(list,
                             join(*local, "Microsoft/WindowsApps/" + std::string(name) + ".exe"));
    if (runtime == ExternalAgentRuntime::Claude)
      append_candidate_entries(list, join(*local, "Programs/claude/claude.exe"));
  }
  return list;
}

std::optional<AgentCliCommand> choose(ExternalAgentRuntime runtime,
                                      const std::vector<std::string>& candidates,
                                      const EnvLookup& env, const FileCheck& is_file) {
  auto name = std::string(agent_command_name(runtime));
  for (const auto& candidate : candidates) {
    auto file = components(candidate);
    // A path made of separators alone has no components, and back() needs at least one.
    if (file.empty()) continue;
    auto dot = file.back().rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string_view ext = file.back().substr(dot + 1);
    if (ext.size() != 3 || !utf8::is_valid(ext)) continue;
    std::string lower = ascii_lower(ext);
    if (lower == "exe") {
      if (is_file(candidate)) return AgentCliCommand{candidate, {}, name};
      continue;
    }
    if (lower != "cmd") continue;  // a .bat shim is never resolved
    std::string_view folder = parent_of(candidate);
    // For a shim the package script decides: without it the search moves on to the next candidate.
    std::string script = join(folder, npm_package_script(runtime));
    if (!is_file(script)) continue;
    // Node beside the shim comes first, then PATH in its order, then the Program Files folder.
    // When none of them exists, the outer loop goes on with the next candidate.
    std::vector<std::string> nodes{join(folder, "node.exe")};
    if (auto path = env("PATH"))
      for (const auto& dir : split_path_list(*path)) nodes.push_back(join(dir, "node.exe"));
    if (auto program_files = env("ProgramFiles"))
      nodes.push_back(join(*program_files, "nodejs/node.exe"));
    for (const auto& node : nodes)
      if (is_file(node)) return AgentCliCommand{node, {script}, name + " (npm)"};
  }
  return std::nullopt;
}

std::optional<AgentCliCommand> locate_agent_cli(ExternalAgentRuntime runtime, const EnvLookup& env,
                                                const FileCheck& is_file) {
  return choose(runtime, candidate_list(runtime, env), env, is_file);
}

}  // namespace velmora::agent::windows_cli
