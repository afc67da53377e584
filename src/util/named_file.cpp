#include "util/named_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "util/limits.hpp"
#include "util/path_limit.hpp"

namespace velmora {
namespace {

NamedFileError system_error(int number) {
  return {NamedFileError::Kind::System, number, std::strerror(number)};
}

}  // namespace

std::expected<NamedFile, NamedFileError> NamedFile::open(const std::filesystem::path& path) {
  if (auto fault = path_text_fault(path.native())) {
    if (*fault == PathTextFault::OverLong) return std::unexpected(system_error(ENAMETOOLONG));
    return std::unexpected(
        NamedFileError{NamedFileError::Kind::NulInName, 0, std::string(kNulInPathText)});
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int number = errno;
    ::close(fd);
    return std::unexpected(system_error(number));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
    return std::unexpected(
        NamedFileError{NamedFileError::Kind::NotRegular, 0, "not a regular file"});
  }
  // Reads of a regular file never wait anyway; the flag only kept the open from blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return NamedFile(fd, static_cast<std::uint64_t>(st.st_size));
}

NamedFile::NamedFile(NamedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

NamedFile& NamedFile::operator=(NamedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

NamedFile::~NamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

int NamedFile::release() {
  return std::exchange(fd_, -1);
}

std::expected<void, NamedFileError> NamedFile::read_pieces(
    std::uint64_t limit, const std::function<void(std::string_view piece)>& piece) {
  // One byte beyond the limit tells a file that grew past it from one that ends there.
  const std::uint64_t most = std::min(kMaxFileReadPieceBytes, limit + 1);
  // The buffer fits the file as it was opened, with one byte to spare so that a file which holds
  // what it claims is read at once; it grows only while a file gives more than it claimed (one
  // that grew, or a kernel file that claims no size). Its bytes are never zeroed: read fills them.
  std::uint64_t size =
      std::min(most, std::max<std::uint64_t>(kMinFileReadPieceBytes, std::min(size_, most) + 1));
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
  std::uint64_t total = 0;
  for (;;) {
    std::uint64_t room = std::min<std::uint64_t>(size, limit + 1 - total);
    ssize_t n = ::read(fd_, buffer.get(), static_cast<std::size_t>(room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (total > limit)
      return std::unexpected(NamedFileError{NamedFileError::Kind::TooLarge, 0,
                                            fmt::format("file exceeds {} bytes", limit)});
    piece(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    if (static_cast<std::uint64_t>(n) == size && size < most) {
      size = std::min(most, size * 2);
      buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    }
  }
}

std::expected<std::string, NamedFileError> NamedFile::read_all(std::uint64_t limit) {
  std::string out;
  // The buffer grows with what arrives, never with a size the file claims.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size_, limit)) + 1);
  auto read = read_pieces(limit, [&](std::string_view piece) { out.append(piece); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<std::string, NamedFileError> read_named_file(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
  auto file = NamedFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->size() > limit)
    return std::unexpected(NamedFileError{NamedFileError::Kind::TooLarge, 0,
                                          fmt::format("file exceeds {} bytes", limit)});
  return file->read_all(limit);
}

}  // namespace velmora
