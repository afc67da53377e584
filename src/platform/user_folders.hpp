#pragma once
// Per-user folders on Linux, following the XDG base directory rules.
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::folders {

// The identifier appended to the per-user data folders.
inline constexpr const char* kAppIdentifier = "com.brannock.quillmoor-canvas";

// $XDG_DATA_HOME, else ~/.local/share; a relative XDG value is ignored. Nothing without a home.
std::optional<std::filesystem::path> user_data_home();
// $XDG_STATE_HOME, else ~/.local/state; a relative XDG value is ignored.
std::optional<std::filesystem::path> user_state_home();
// $XDG_CACHE_HOME, else ~/.cache; a relative XDG value is ignored.
std::optional<std::filesystem::path> user_cache_home();

// The application data folder: user_data_home() / identifier.
std::optional<std::filesystem::path> app_data_dir();
// The application local data folder: user_state_home() / identifier.
std::optional<std::filesystem::path> app_local_data_dir();
// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();
// `xdg-user-dir DOWNLOAD` as recorded in user-dirs.dirs, else ~/Downloads.
std::optional<std::filesystem::path> downloads_dir();
// A folder of user-dirs.dirs ("DOCUMENTS" for XDG_DOCUMENTS_DIR), else ~/<fallback>.
std::optional<std::filesystem::path> user_dir(std::string_view name, std::string_view fallback);
// The entry XDG_<name>_DIR of $XDG_CONFIG_HOME/user-dirs.dirs with $HOME expanded. Nothing when
// there is no such entry (or no file, or no home); an empty path when the entry names no usable
// folder (a relative path, or the home folder itself, which is how a folder is switched off).
std::optional<std::filesystem::path> user_dirs_entry(std::string_view name);

// The user's profile, Downloads and Desktop folders as the save commands see them. The profile is
// home_dir(). Downloads and Desktop come from user-dirs.dirs; without an entry they are
// ~/Downloads and ~/Desktop; an entry that switches the folder off leaves it unresolved.
struct KnownUserFolders {
  std::optional<std::filesystem::path> profile;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> desktop;
};
KnownUserFolders known_user_folders();

// $XDG_CONFIG_HOME, else ~/.config; a relative XDG value is ignored.
std::optional<std::filesystem::path> user_config_home();
// $HOME, else the password database entry of the current user.
std::optional<std::filesystem::path> home_dir();

}  // namespace velmora::folders
