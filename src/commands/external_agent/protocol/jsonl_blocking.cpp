#include "commands/external_agent/protocol/jsonl_blocking.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/process_tree.hpp"

namespace velmora::agent {

JsonlRecord BlockingJsonlReader::read_record() {
  for (;;) {
    if (buffer_.needs_input()) {
      auto space = buffer_.space();
      ssize_t n = ::read(fd_, space.data(), space.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return JsonlLineBuffer::read_failed(process::os_error_text(errno));
      }
      if (n == 0) return buffer_.at_end();
      buffer_.filled(static_cast<std::size_t>(n));
    }
    if (auto done = buffer_.take()) return std::move(*done);
  }
}

std::expected<void, std::string> write_fully(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                       : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(process::os_error_text(errno));
    if (n == 0) return std::unexpected(process::os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velmora::agent
