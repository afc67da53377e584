#include "shell/core/scheme.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> SchemeResponse::read_body(std::uint64_t position,
                                                                  std::size_t max) const {
  std::uint64_t length = body_length();
  if (position >= length) return std::string();
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(max, length - position));
  if (!file) return body.substr(static_cast<std::size_t>(position), count);
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(file->file->fd(), out.data() + done, count - done,
                        static_cast<off_t>(file->offset + position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the file ended early"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace velmora
