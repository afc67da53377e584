#include "util/private_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace velmora {
namespace {

std::error_code os_error(int number) {
  return {number, std::system_category()};
}

// A folder at `path`, made now or found there.
std::error_code make_one_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return {};
  if (errno != EEXIST) return os_error(errno);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
  return {};
}

}  // namespace

std::error_code make_private_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return os_error(EINVAL);
  // The common case first: every folder but perhaps the last one exists.
  if (auto made = make_one_folder(folder); !made || made.value() != ENOENT) return made;
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (part.empty()) continue;  // a trailing separator
    if (auto made = make_one_folder(partial)) return made;
  }
  return {};
}

std::expected<HeldFolder, int> make_private_folder_in(const HeldFolder& parent,
                                                      const std::string& name) {
  if (::mkdirat(parent.fd(), name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
    return std::unexpected(errno);
  return HeldFolder::open_in(parent, name);
}

}  // namespace velmora
