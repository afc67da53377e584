#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/uuid.hpp"

namespace velmora {
namespace {
std::string errno_text() {
  return std::strerror(errno);
}
}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes, unsigned mode,
                                                       PartialName naming) {
  std::filesystem::path partial =
      target.parent_path() /
      (naming == PartialName::WithTarget
           ? fmt::format(".{}.{}.partial", target.filename().string(), new_uuid_v4())
           : fmt::format(".{}.partial", new_uuid_v4()));
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return std::unexpected(fmt::format("failed to create {}: {}", partial.string(), errno_text()));
  auto fail_with = [&](std::string what) -> std::expected<void, std::string> {
    std::string message = fmt::format("{}: {}", what, errno_text());
    ::close(fd);
    ::unlink(partial.c_str());
    return std::unexpected(std::move(message));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(fmt::format("failed to write {}", partial.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail_with(fmt::format("failed to flush {}", partial.string()));
  if (::close(fd) != 0) {
    std::string message = fmt::format("failed to close {}: {}", partial.string(), errno_text());
    ::unlink(partial.c_str());
    return std::unexpected(std::move(message));
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    std::string message = fmt::format("failed to replace {}: {}", target.string(), errno_text());
    ::unlink(partial.c_str());
    return std::unexpected(std::move(message));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string message = errno_text();
      ::close(fd);
      return std::unexpected(std::move(message));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmora
