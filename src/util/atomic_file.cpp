#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstring>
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

namespace {

// Moves the finished partial file to the target without replacing anything there. Where the file
// system has no such rename, a hard link does the same; where it has no hard links either (FAT),
// the target is looked at just before a plain rename.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return -1;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::expected<void, AtomicWriteError> write_via_partial(const std::filesystem::path& target,
                                                        const std::filesystem::path& partial,
                                                        std::string_view bytes, unsigned mode,
                                                        bool replace, bool* target_existed) {
  using Step = AtomicWriteError::Step;
  auto error = [](Step step, std::string what) {
    int number = errno;
    return std::unexpected(
        AtomicWriteError{step, number, fmt::format("{}: {}", what, std::strerror(number))});
  };
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return error(Step::Write, fmt::format("failed to create {}", partial.string()));
  auto fail_with = [&](std::string what) -> std::expected<void, AtomicWriteError> {
    auto failed = error(Step::Write, std::move(what));
    ::close(fd);
    ::unlink(partial.c_str());
    return failed;
  };
  if (!write_all(fd, bytes)) return fail_with(fmt::format("failed to write {}", partial.string()));
  if (::fsync(fd) != 0) return fail_with(fmt::format("failed to flush {}", partial.string()));
  if (::close(fd) != 0) {
    auto failed = error(Step::Write, fmt::format("failed to close {}", partial.string()));
    ::unlink(partial.c_str());
    return failed;
  }
  if (replace ? ::rename(partial.c_str(), target.c_str()) != 0
              : rename_no_replace(partial, target) != 0) {
    if (!replace && errno == EEXIST && target_existed != nullptr) *target_existed = true;
    auto failed =
        error(Step::Replace,
              fmt::format("failed to {} {}", replace ? "replace" : "create", target.string()));
    ::unlink(partial.c_str());
    return failed;
  }
  // The rename itself reaches the disk only with its folder; a failure here loses nothing that
  // is already written, so it does not fail the write.
  sync_folder(folder_of(target));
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
  return message_only(
      write_via_partial(target, partial_sibling_path(target, naming), bytes, mode, true, nullptr));
}

std::expected<void, AtomicWriteError> write_file_atomically_by_step(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode,
    PartialName naming) {
  return write_via_partial(target, partial_sibling_path(target, naming), bytes, mode, true,
                           nullptr);
}

std::expected<void, std::string> write_new_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes, unsigned mode,
                                                           bool* target_existed) {
  if (target_existed != nullptr) *target_existed = false;
  return message_only(write_via_partial(target,
                                        partial_sibling_path(target, PartialName::WithTarget),
                                        bytes, mode, false, target_existed));
}

std::expected<void, std::string> write_file_atomically_through(const std::filesystem::path& target,
                                                               const std::filesystem::path& partial,
                                                               std::string_view bytes,
                                                               unsigned mode) {
  return message_only(write_via_partial(target, partial, bytes, mode, true, nullptr));
}

std::expected<void, std::string> rename_without_replacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  if (rename_no_replace(from, to) != 0) return std::unexpected(errno_text());
  return {};
}

std::expected<void, std::string> copy_file_to_new_path(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       unsigned mode) {
  auto source = NamedFile::open(from);
  if (!source) return std::unexpected(std::move(source.error().message));
  std::filesystem::path partial = partial_sibling_path(to, PartialName::WithTarget);
  int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) return std::unexpected(errno_text());
  auto fail = [&] {
    std::string message = errno_text();
    ::close(out);
    ::unlink(partial.c_str());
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
    ::unlink(partial.c_str());
    return std::unexpected(std::move(message));
  }
  if (rename_no_replace(partial, to) != 0) {
    std::string message = errno_text();
    ::unlink(partial.c_str());
    return std::unexpected(std::move(message));
  }
  sync_folder(folder_of(to));
  return {};
}

bool sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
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
