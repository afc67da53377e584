#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "util/named_file.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {
std::string errno_text() {
  return std::strerror(errno);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write that takes nothing would be asked again for ever.
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::filesystem::path partial_sibling_path(const std::filesystem::path& target,
                                           PartialName naming) {
  std::string name = naming == PartialName::WithTarget
                         ? fmt::format(".{}.{}.partial", target.filename().string(), new_uuid_v4())
                         : std::string();
  if (name.empty() || name.size() > kMaxPartialNameBytes)
    name = fmt::format(".{}.partial", new_uuid_v4());
  return target.parent_path() / name;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// O_PATH asks for no permission on the folder itself: what may be done in it is judged by each
// call made through it, as it would be by path.
constexpr int kHeldFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
}  // namespace

std::expected<HeldFolder, int> HeldFolder::held(int fd, std::filesystem::path path) {
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return HeldFolder(fd, std::move(path), st.st_dev, st.st_ino);
}

std::expected<HeldFolder, int> HeldFolder::open(const std::filesystem::path& folder) {
  return held(::open(folder.c_str(), kHeldFolderFlags), folder);
}

std::expected<HeldFolder, int> HeldFolder::open_in(const HeldFolder& parent,
                                                   const std::string& name) {
  return held(::openat(parent.fd(), name.c_str(), kHeldFolderFlags | O_NOFOLLOW),
              parent.path() / name);
}

namespace {

// Moves the finished partial file to the target without replacing anything there. Where the file
// system has no such rename, a hard link does the same; where it has no hard links either (FAT),
// the target is looked at just before a plain rename.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return -1;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Where a partial file of `folder` is renamed to: the target's name in that folder. A target
// without a file name (a trailing separator) names the folder itself; it is passed by its path,
// so that the rename fails as it always did.
struct RenameTarget {
  int dir;
  std::string name;
};
RenameTarget rename_target(const HeldFolder& folder, const std::filesystem::path& target) {
  if (!target.has_filename()) return {AT_FDCWD, target.string()};
  return {folder.fd(), target.filename().string()};
}

// Creates the partial file `name` of `folder` and takes its lock (flock), which the write holds
// until the partial file has been moved into place or removed: a sweep (the start of another
// instance on the same folders) removes only a partial file whose lock it can take, and the kernel
// lets the lock go however the process ends, so what a killed run left goes at the next start
// without a flush of its own. A sweep that removed the new file before its lock was taken makes it
// again under the same name. On a file system without locks the partial file is written unheld,
// and no sweep can take it either. The descriptor, or -1 with errno set.
int create_held_partial(const HeldFolder& folder, const std::string& name, unsigned mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(folder.fd(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX) != 0) return fd;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 &&
        ::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
      return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// The partial file's lock, kept by a descriptor of its own once the writing one is closed, until
// the partial file has been renamed or removed.
class PartialHold {
 public:
  explicit PartialHold(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  PartialHold(const PartialHold&) = delete;
  PartialHold& operator=(const PartialHold&) = delete;
  ~PartialHold() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

std::expected<void, AtomicWriteError> write_via_partial(const std::filesystem::path& target,
                                                        const HeldFolder* held,
                                                        const std::filesystem::path& partial,
                                                        std::string_view bytes, unsigned mode,
                                                        bool replace, bool* target_existed) {
  using Step = AtomicWriteError::Step;
  auto error = [](Step step, std::string what) {
    int number = errno;
    return std::unexpected(
        AtomicWriteError{step, number, fmt::format("{}: {}", what, std::strerror(number))});
  };
  std::optional<HeldFolder> opened;
  if (held == nullptr) {
    auto folder = HeldFolder::open(folder_of(partial));
    if (!folder) {
      errno = folder.error();
      return error(Step::Write, fmt::format("failed to create {}", partial.string()));
    }
    opened.emplace(std::move(*folder));
    held = &*opened;
  }
  const HeldFolder& folder = *held;
  const std::string name = partial.filename().string();
  int fd = create_held_partial(folder, name, mode);
  if (fd < 0) return error(Step::Write, fmt::format("failed to create {}", partial.string()));
  const PartialHold hold(fd);
  auto fail_with = [&](std::string what) -> std::expected<void, AtomicWriteError> {
    auto failed = error(Step::Write, std::move(what));
    ::close(fd);
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return failed;
  };
  if (!write_all(fd, bytes)) return fail_with(fmt::format("failed to write {}", partial.string()));
  if (::fsync(fd) != 0) return fail_with(fmt::format("failed to flush {}", partial.string()));
  if (::close(fd) != 0) {
    auto failed = error(Step::Write, fmt::format("failed to close {}", partial.string()));
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return failed;
  }
  const RenameTarget to = rename_target(folder, target);
  if (replace ? ::renameat(folder.fd(), name.c_str(), to.dir, to.name.c_str()) != 0
              : rename_no_replace(folder.fd(), name.c_str(), to.dir, to.name.c_str()) != 0) {
    if (!replace && errno == EEXIST && target_existed != nullptr) *target_existed = true;
    auto failed =
        error(Step::Replace,
              fmt::format("failed to {} {}", replace ? "replace" : "create", target.string()));
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return failed;
  }
  // The rename itself reaches the disk only with its folder; a failure here loses nothing that
  // is already written, so it does not fail the write.
  sync_folder(folder);
  return {};
}

std::expected<void, std::string> message_only(std::expected<void, AtomicWriteError> written) {
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes, unsigned mode,
                                                       PartialName naming) {
  return message_only(write_via_partial(target, nullptr, partial_sibling_path(target, naming),
                                        bytes, mode, true, nullptr));
}

std::expected<void, AtomicWriteError> write_file_atomically_by_step(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode,
    PartialName naming) {
  return write_via_partial(target, nullptr, partial_sibling_path(target, naming), bytes, mode, true,
                           nullptr);
}

std::expected<void, std::string> write_new_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes, unsigned mode,
                                                           bool* target_existed) {
  if (target_existed != nullptr) *target_existed = false;
  return message_only(write_via_partial(target, nullptr,
                                        partial_sibling_path(target, PartialName::WithTarget),
                                        bytes, mode, false, target_existed));
}

std::expected<void, std::string> write_file_atomically_through(const std::filesystem::path& target,
                                                               const HeldFolder& folder,
                                                               const std::string& partial_name,
                                                               std::string_view bytes,
                                                               unsigned mode) {
  return message_only(write_file_atomically_in(folder, target, partial_name, bytes, mode, true));
}

std::expected<void, AtomicWriteError> write_file_atomically_in(const HeldFolder& folder,
                                                               const std::filesystem::path& target,
                                                               const std::string& partial_name,
                                                               std::string_view bytes,
                                                               unsigned mode, bool replace,
                                                               bool* target_existed) {
  if (target_existed != nullptr) *target_existed = false;
  return write_via_partial(target, &folder, target.parent_path() / partial_name, bytes, mode,
                           replace, target_existed);
}

std::expected<void, std::string> rename_without_replacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  if (rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
    return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> copy_file_to_new_path(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       unsigned mode) {
  auto source = NamedFile::open(from);
  if (!source) return std::unexpected(std::move(source.error().message));
  std::filesystem::path partial = partial_sibling_path(to, PartialName::WithTarget);
  auto folder = HeldFolder::open(folder_of(partial));
  if (!folder) return std::unexpected(std::strerror(folder.error()));
  const std::string name = partial.filename().string();
  int out = create_held_partial(*folder, name, mode);
  if (out < 0) return std::unexpected(errno_text());
  const PartialHold hold(out);
  auto fail = [&] {
    std::string message = errno_text();
    ::close(out);
    ::unlinkat(folder->fd(), name.c_str(), 0);
    return std::unexpected(std::move(message));
  };
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(source->fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    if (n == 0) break;
    if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) return fail();
  }
  if (::fsync(out) != 0) return fail();
  if (::close(out) != 0) {
    std::string message = errno_text();
    ::unlinkat(folder->fd(), name.c_str(), 0);
    return std::unexpected(std::move(message));
  }
  const RenameTarget target = rename_target(*folder, to);
  if (rename_no_replace(folder->fd(), name.c_str(), target.dir, target.name.c_str()) != 0) {
    std::string message = errno_text();
    ::unlinkat(folder->fd(), name.c_str(), 0);
    return std::unexpected(std::move(message));
  }
  sync_folder(*folder);
  return {};
}

namespace {
bool sync_folder_at(int dir, const char* path) {
  int fd = ::openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool sync_folder(const std::filesystem::path& folder) {
  return sync_folder_at(AT_FDCWD, folder.c_str());
}

bool sync_folder(const HeldFolder& folder) {
  return sync_folder_at(folder.fd(), ".");
}

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_text());
  if (::fsync(fd) != 0) {
    std::string message = errno_text();
    ::close(fd);
    return std::unexpected(std::move(message));
  }
  ::close(fd);
  return {};
}

}  // namespace velmora
