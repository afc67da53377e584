/*
 * Works out per-user folders from environment variables, with the home folder as the base when a
 * variable gives no absolute path. Values are read again on each call and nothing is cached here,
 * so a changed environment shows at once. Downloads and Desktop go a step further: they are looked
 * up in user-dirs.dirs, where a missing entry and a switched-off one are kept apart so that
 * callers can treat them differently.
 */
#include "platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "util/named_file.hpp"

namespace velmora::folders {
namespace {

// An empty value counts as unset, so callers fall through to their default.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG values are ignored
  return p;
}

std::optional<std::filesystem::path> xdg_or_home(const char* variable, const char* relative) {
  if (auto p = absolute_env(variable)) return p;
  if (auto home = home_dir()) return *home / relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // An empty or relative HOME is passed over in favour of the password database, whose folder must
  // be absolute too.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_home() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> user_state_home() {
  return xdg_or_home("XDG_STATE_HOME", ".local/state");
}
std::optional<std::filesystem::path> user_cache_home() {
  return xdg_or_home("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = user_data_home();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> app_local_data_dir() {
  auto base = user_state_home();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::filesystem::path temp_dir() {
  if (auto p = absolute_env("TMPDIR")) return *p;
  return "/tmp";
}

std::optional<std::filesystem::path> user_config_home() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_dirs_entry(std::string_view name) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::filesystem::path config = user_config_home().value_or(*home / ".config");
  auto text = read_named_file(config / "user-dirs.dirs", kAnyFileSize);
  // An unreadable file becomes empty text, so the loop finds no line and the result is the same as
  // for a missing entry.
  std::istringstream in(text ? std::move(*text) : std::string());
  std::string line;
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  while (std::getline(in, line)) {
    // The first matching line decides. The key must start the line, so an indented line or one
    // starting with "#" does not match.
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // With the home /home/u, "$HOME/Downloads" becomes "/home/u/Downloads"; this has to come
    // before the absolute-path check below.
    if (value.starts_with("$HOME")) value = home->string() + value.substr(5);
    // The folder a text names, however it is written: "$HOME/." and "$HOME/x/.." name the home.
    auto folder_of = [](const std::string& text) {
      auto folder = std::filesystem::path(text).lexically_normal();
      // Normalizing "/home/u/." leaves "/home/u/", which would compare unequal to "/home/u";
      // taking the parent drops that slash. The root "/" has no relative part and stays as it is.
      if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
      return folder;
    };
    if (!value.empty() && value.front() == '/' && folder_of(value) != folder_of(home->string()))
      return std::filesystem::path(value);
    return std::filesystem::path();
  }
  return std::nullopt;
}

// A switched-off entry is treated like a missing one here, so the fallback is returned;
// known_user_folders() leaves it unset instead.
std::optional<std::filesystem::path> user_dir(std::string_view name, std::string_view fallback) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto entry = user_dirs_entry(name);
  if (entry && !entry->empty()) return *entry;
  return *home / fallback;
}

KnownUserFolders known_user_folders() {
  KnownUserFolders known;
  known.profile = home_dir();
  if (!known.profile) return known;
  auto resolve = [&](std::string_view name, std::string_view fallback) {
    auto entry = user_dirs_entry(name);
    if (!entry) return std::optional<std::filesystem::path>(*known.profile / fallback);
    if (entry->empty()) return std::optional<std::filesystem::path>();
    return entry;
  };
  known.downloads = resolve("DOWNLOAD", "Downloads");
  known.desktop = resolve("DESKTOP", "Desktop");
  return known;
}

std::optional<std::filesystem::path> downloads_dir() {
  return user_dir("DOWNLOAD", "Downloads");
}

}  // namespace velmora::folders
