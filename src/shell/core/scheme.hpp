#pragma once
// The answer of the shell's own protocols (the packaged page and the local-file assets), shared by
// both backends: a status, a content type, headers and a body held in memory or read from a file.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

// An open, read-only file descriptor, closed when the last owner lets it go.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileSlice {
  std::shared_ptr<FileHandle> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One piece of a body made of several: a text, or a slice of a file read as it is sent.
struct BodySegment {
  std::string text;
  std::optional<FileSlice> file;
  std::uint64_t length() const { return file ? file->length : text.size(); }
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;               // used when `file` and `segments` are empty
  std::optional<FileSlice> file;  // the body, read from a file as it is sent
  // The body as a sequence of pieces (the parts of a multipart answer); used when not empty.
  std::vector<BodySegment> segments;

  std::uint64_t body_length() const;
  // Up to `max` bytes of the body starting at `position`.
  std::expected<std::string, std::string> read_body(std::uint64_t position, std::size_t max) const;
};

}  // namespace velmora
