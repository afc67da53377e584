#include "shell/core/scheme.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads `count` bytes of a file slice from `position` on into `out`.
std::expected<void, std::string> read_slice(const FileSlice& slice, std::uint64_t position,
                                            std::size_t count, std::string& out) {
  std::size_t start = out.size();
  out.resize(start + count);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(slice.file->fd(), out.data() + start + done, count - done,
                        static_cast<off_t>(slice.offset + position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("the file ended early"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::uint64_t SchemeResponse::body_length() const {
  if (segments.empty()) return file ? file->length : body.size();
  std::uint64_t total = 0;
  for (const auto& segment : segments) total += segment.length();
  return total;
}

std::expected<std::string, std::string> SchemeResponse::read_body(std::uint64_t position,
                                                                  std::size_t max) const {
  std::uint64_t length = body_length();
  if (position >= length) return std::string();
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(max, length - position));
  std::string out;
  if (segments.empty()) {
    if (!file) return body.substr(static_cast<std::size_t>(position), count);
    if (auto read = read_slice(*file, position, count, out); !read)
      return std::unexpected(read.error());
    return out;
  }
  out.reserve(count);
  std::uint64_t segment_start = 0;
  for (const auto& segment : segments) {
    const std::uint64_t segment_length = segment.length();
    if (out.size() == count) break;
    if (position >= segment_start + segment_length) {
      segment_start += segment_length;
      continue;
    }
    const std::uint64_t within = position - segment_start;
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(segment_length - within, count - out.size()));
    if (segment.file) {
      if (auto read = read_slice(*segment.file, within, take, out); !read)
        return std::unexpected(read.error());
    } else {
      out.append(segment.text, static_cast<std::size_t>(within), take);
    }
    position += take;
    segment_start += segment_length;
  }
  return out;
}

}  // namespace velmora
