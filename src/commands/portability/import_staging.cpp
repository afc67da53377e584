#include "commands/portability/import_staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "util/private_folders.hpp"

namespace velmora {

std::expected<HeldStagingFolder, std::string> HeldStagingFolder::make(
    const std::filesystem::path& folder) {
  // A sweep that removes the new folder before its lock is taken makes this try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (std::error_code ec = make_private_directories(folder)) return std::unexpected(ec.message());
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    if (::flock(fd, LOCK_EX) != 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(folder.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      return HeldStagingFolder(fd);
    ::close(fd);
  }
  return std::unexpected("the staging folder was removed while it was made");
}

HeldStagingFolder::HeldStagingFolder(HeldStagingFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

HeldStagingFolder::~HeldStagingFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t sweep_portability_staging(const std::filesystem::path& app_data_dir) {
  namespace fs = std::filesystem;
  fs::path staging = app_data_dir / kPortabilityStagingFolder;
  std::error_code ec;
  // The staging folder itself must be a real folder: a link there is left alone.
  if (!fs::is_directory(fs::symlink_status(staging, ec))) return 0;
  std::size_t removed = 0;
  fs::directory_iterator it(staging, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The folder of an import still running is locked by its process.
    int held = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0) {
      ::close(held);
      continue;
    }
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);  // does not follow links
    if (held >= 0) ::close(held);
    if (remove_ec)
      log::warn(kLogTarget, "failed to remove stale import staging {}: {}", it->path().string(),
                remove_ec.message());
    else
      ++removed;
  }
  if (ec) log::warn(kLogTarget, "failed to list {}: {}", staging.string(), ec.message());
  return removed;
}

void sweep_portability_staging(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return;
  sweep_portability_staging(*dir);
  if (std::size_t removed = PartialFileLedger(*dir / kPartialFilesFolder).sweep(); removed > 0)
    log::info(kLogTarget, "removed {} partial files left by an earlier run", removed);
}

}  // namespace velmora
