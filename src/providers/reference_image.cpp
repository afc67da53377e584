#include "providers/reference_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace velmora::providers {
namespace {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::unexpected<std::string> read_failure(const std::string& path, std::string_view reason) {
  return std::unexpected(fmt::format("failed to read path \"{}\": {}", path, reason));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string_view> data_url_base64_payload(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  if (!text.substr(0, comma).ends_with(";base64")) return std::nullopt;
  std::string_view payload = text.substr(comma + 1);
  if (payload.empty()) return std::nullopt;
  return payload;
}

std::string local_reference_path(std::string_view text) {
  if (!text.starts_with("file://")) return std::string(text);
  while (text.starts_with("file://")) text.remove_prefix(7);
  std::string path = percent_decode(text);
  if (!utf8::is_valid(path)) path = std::string(text);
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

std::expected<std::string, std::string> read_reference_file(const std::string& path) {
  // A NUL byte (a decoded "%00") would end the name early and open another file.
  if (path.find('\0') != std::string::npos)
    return read_failure(path, "file name contained an unexpected NUL byte");
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below anyway.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return read_failure(path, os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return read_failure(path, os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return read_failure(path, os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return read_failure(path, "not a regular file");
  const std::string too_large =
      fmt::format("larger than the limit of {} bytes", kMaxReferenceFileBytes);
  if (static_cast<std::size_t>(info.st_size) > kMaxReferenceFileBytes)
    return read_failure(path, too_large);

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (true) {
    // One byte beyond the limit tells a file that grew since fstat from one that did not.
    if (bytes.size() - filled == 0) {
      if (bytes.size() > kMaxReferenceFileBytes) break;
      bytes.resize(std::min(kMaxReferenceFileBytes + 1, bytes.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failure(path, os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxReferenceFileBytes) return read_failure(path, too_large);
  bytes.resize(filled);
  return bytes;
}

}  // namespace velmora::providers
