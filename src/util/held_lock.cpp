#include "util/held_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/private_folders.hpp"

namespace velmora {

int lock_if_abandoned(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

HeldLockFile& HeldLockFile::operator=(HeldLockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldLockFile::release() {
  // Removed while still locked: nobody takes the file for abandoned before it is gone.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  path_.clear();
  fd_ = -1;
}

std::expected<HeldLockFile, std::string> HeldLockFile::create(const std::filesystem::path& path) {
  auto failed = [&](std::string_view what) {
    return std::unexpected(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
  };
  // Another process that finds the new file before its lock is taken may remove it as abandoned:
  // then it is made again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kPrivateFileMode);
    if (fd < 0) return failed("failed to create");
    if (::flock(fd, LOCK_EX) != 0) {
      auto error = failed("failed to lock");
      ::unlink(path.c_str());
      ::close(fd);
      return error;
    }
    if (still_named(fd, path)) return HeldLockFile(path, fd);
    ::close(fd);
  }
  errno = EAGAIN;
  return failed("failed to hold");
}

}  // namespace velmora
