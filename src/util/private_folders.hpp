#pragma once
// What the application keeps in its own per-user folders is reachable by the user alone: every
// folder and file there is created with one of these modes, never widened and narrowed later, so
// no moment exists in which another user could open it. The umask can only narrow them further.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/atomic_file.hpp"

namespace velmora {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Like std::filesystem::create_directories, except that each folder it creates gets
// kPrivateFolderMode whatever the umask; folders that exist already (links followed) keep their
// mode. The error is that of the first step that failed, "Not a directory" when something other
// than a folder stands in the way; an empty path is an invalid argument.
std::error_code make_private_directories(const std::filesystem::path& folder);

// The folder `name` of `parent`, made with kPrivateFolderMode when it is missing, and held. It is
// never reached through a link: a link at its name is refused as a file is (ENOTDIR), so that
// nothing meant for it is made, read or removed in whatever folder the link points at.
std::expected<HeldFolder, int> make_private_folder_in(const HeldFolder& parent,
                                                      const std::string& name);

}  // namespace velmora
