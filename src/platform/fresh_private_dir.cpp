/*
 * Makes a new, uniquely named directory below a chain of folders and returns it as an open
 * descriptor with its path. make_private_dir descends one descriptor at a time, so each folder is
 * resolved inside the one already opened and not through a full path again. The PrivateDir owns
 * the last descriptor and creates and removes its files relative to it.
 */
#include "platform/fresh_private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/limits.hpp"
#include "util/private_folders.hpp"
#include "util/uuid.hpp"

namespace velmora::private_files {
namespace {

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Opens (creating it when missing) the folder `name` under `parent` without following a link.
std::expected<int, std::string> open_or_make_dir(int parent, const std::string& name) {
  // An existing entry is fine here; the open below decides whether it is a real folder.
  if (::mkdirat(parent, name.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
    return std::unexpected(os_error(errno));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno == ELOOP ? ENOTDIR : errno));
  return fd;
}

}  // namespace

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source without a descriptor, so it is closed once.
  other.fd_ = -1;
}

std::expected<int, std::string> PrivateDir::create_file(const std::string& name) const {
  // O_EXCL makes an existing name, even a link, an error. The caller must close the returned
  // descriptor.
  int fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kPrivateFileMode);
  if (fd < 0) return std::unexpected(os_error(errno));
  return fd;
}

void PrivateDir::remove_file(const std::string& name) const {
  ::unlinkat(fd_, name.c_str(), 0);
  ::unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR);
}

std::expected<PrivateDir, std::string> make_private_dir(const std::filesystem::path& root,
                                                        const std::vector<std::string>& folders) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::filesystem::path path = root;
  for (const auto& folder : folders) {
    auto next = open_or_make_dir(fd, folder);
    ::close(fd);
    if (!next) return std::unexpected(next.error());
    fd = *next;
    path /= folder;
  }
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = new_uuid_v4();
    if (::mkdirat(fd, name.c_str(), kPrivateFolderMode) != 0) {
      // A taken name is never reused; another UUID is tried, up to kMaxNameAttempts times.
      if (errno == EEXIST) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    int dir = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    int error = errno;
    ::close(fd);
    if (dir < 0) return std::unexpected(os_error(error));
    return PrivateDir(dir, path / name);
  }
  ::close(fd);
  return std::unexpected(os_error(EEXIST));
}

}  // namespace velmora::private_files
