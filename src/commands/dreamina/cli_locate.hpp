#pragma once
// Finding the user's Dreamina tool, the environment its child process gets, and the sorting of
// its failure texts into network and login trouble.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/environment.hpp"

namespace velmora::dreamina {

using process::present_env;

// The first present one of HOME, USERPROFILE, APPDATA, LOCALAPPDATA.
std::optional<std::string> resolve_home_dir();

// Appends `path` unless it is empty or an equal path is already listed. Paths are equal when
// their components are ("/" and "\" alike, doubled or trailing separators ignored, case kept).
void append_candidate_entries(std::vector<std::string>& list, const std::string& path);

// Every place the tool may be, in search order: <dir>/dreamina for each PATH entry, then the
// folders under the home folder, the npm folder under APPDATA and the fixed system paths.
std::vector<std::filesystem::path> dreamina_cli_candidates();

// The first candidate for which the file system reports an entry (file or folder, links
// followed).
std::optional<std::filesystem::path> first_existing_path(
    const std::vector<std::filesystem::path>& candidates);

std::optional<std::filesystem::path> locate_dreamina_cli();

// The package manager's hidden per-user folder searched under the home folder (its "bin").
inline constexpr std::string_view kPackageManagerHomeFolder = ".cargo";

// The settings made on top of the inherited environment for the tool's child: HOME, USER,
// USERPROFILE, APPDATA, LOCALAPPDATA and an extended PATH.
std::vector<std::pair<std::string, std::string>> dreamina_cli_env_overrides();

// The whole environment of this process with the overrides applied.
process::Environment dreamina_cli_environment();

struct DreaminaErrorKind {
  bool network = false;
  bool login = false;
  bool operator==(const DreaminaErrorKind&) const = default;
};
DreaminaErrorKind classify_dreamina_cli_error(std::string_view text);

}  // namespace velmora::dreamina
