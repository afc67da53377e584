#include "util/held_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "util/private_folders.hpp"

namespace velmora {
namespace {

// `dir` is a folder's descriptor, or AT_FDCWD for a path.
int lock_entry_if_abandoned(int dir, const char* name, int flags) {
  // O_NONBLOCK: a FIFO under the name would otherwise wait for a writer for ever.
  int fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode) && !((flags & O_DIRECTORY) != 0 && S_ISDIR(st.st_mode)))
    error = EINVAL;
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    error = errno;
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

bool still_named_at(int fd, int dir, const char* name) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

std::unexpected<std::string> failed(std::string_view what, const std::filesystem::path& path) {
  return std::unexpected(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

// Creates the entry `name` of `dir` and takes its lock; `shown` names it in an error text.
// Another process that finds the new file before its lock is taken may remove it as abandoned:
// then it is made again. Gives the locked descriptor.
std::expected<int, std::string> create_locked(int dir, const char* name,
                                              const std::filesystem::path& shown) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      kPrivateFileMode);
    if (fd < 0) return failed("failed to create", shown);
    if (::flock(fd, LOCK_EX) != 0) {
      auto error = failed("failed to lock", shown);
      ::unlinkat(dir, name, 0);
      ::close(fd);
      return error;
    }
    if (still_named_at(fd, dir, name)) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return failed("failed to hold", shown);
}

}  // namespace

int lock_if_abandoned(const std::filesystem::path& path, int flags) {
  return lock_entry_if_abandoned(AT_FDCWD, path.c_str(), flags);
}

int lock_if_abandoned(const HeldFolder& folder, const std::string& name, int flags) {
  return lock_entry_if_abandoned(folder.fd(), name.c_str(), flags);
}

bool still_named(int fd, const std::filesystem::path& path) {
  return still_named_at(fd, AT_FDCWD, path.c_str());
}

std::expected<AbandonedEntry, int> AbandonedEntry::take(const HeldFolder& folder,
                                                        std::string name) {
  int fd = lock_if_abandoned(folder, name, O_RDONLY);
  if (fd < 0) return std::unexpected(errno);
  // Removed by another process between the opening and the lock: whatever has the name now is
  // another file, which is not this one to judge.
  if (!still_named_at(fd, folder.fd(), name.c_str())) {
    ::close(fd);
    return std::unexpected(ENOENT);
  }
  return AbandonedEntry(folder, std::move(name), fd);
}

AbandonedEntry::AbandonedEntry(AbandonedEntry&& other) noexcept
    : folder_(other.folder_), name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

AbandonedEntry::~AbandonedEntry() {
  if (fd_ >= 0) ::close(fd_);
}

void AbandonedEntry::remove() && {
  ::unlinkat(folder_->fd(), name_.c_str(), 0);
  ::close(std::exchange(fd_, -1));
}

int remove_if_abandoned(const HeldFolder& folder, const std::string& name) {
  auto entry = AbandonedEntry::take(folder, name);
  if (!entry) return entry.error();
  std::move(*entry).remove();
  return 0;
}

HeldLockFile::HeldLockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

HeldLockFile::HeldLockFile(int folder, std::filesystem::path name, int fd)
    : folder_(folder), path_(std::move(name)), fd_(fd) {}

HeldLockFile::HeldLockFile(HeldLockFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

HeldLockFile& HeldLockFile::operator=(HeldLockFile&& other) noexcept {
  if (this != &other) {
    release();
    folder_ = std::exchange(other.folder_, -1);
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HeldLockFile::release() {
  // Removed while still locked: nobody takes the file for abandoned before it is gone.
  if (!path_.empty()) ::unlinkat(folder_ >= 0 ? folder_ : AT_FDCWD, path_.c_str(), 0);
  if (fd_ >= 0) ::close(fd_);
  if (folder_ >= 0) ::close(folder_);
  path_.clear();
  fd_ = folder_ = -1;
}

std::expected<HeldLockFile, std::string> HeldLockFile::create(const std::filesystem::path& path) {
  auto fd = create_locked(AT_FDCWD, path.c_str(), path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return HeldLockFile(path, *fd);
}

std::expected<HeldLockFile, std::string> HeldLockFile::create(const HeldFolder& folder,
                                                              const std::string& name) {
  const std::filesystem::path shown = folder.path() / name;
  // A descriptor of its own, so that the file is removed from this folder however long it lives.
  int own = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (own < 0) return failed("failed to hold the folder of", shown);
  auto fd = create_locked(own, name.c_str(), shown);
  if (!fd) {
    ::close(own);
    return std::unexpected(std::move(fd.error()));
  }
  return HeldLockFile(own, name, *fd);
}

}  // namespace velmora
