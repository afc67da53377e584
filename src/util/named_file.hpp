#pragma once
// Opening a file at a path that a caller named: the open never blocks (a FIFO with no writer, a
// device), anything but a regular file is refused on the open descriptor itself (so a swap after
// a look at the path changes nothing), and reads stop at a limit the caller names. This is the one
// way the program reads a file a caller named; each caller words the failure as it needs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

struct NamedFileError {
  enum class Kind {
    System,      // the open or a read failed; `error_number` tells why
    NotRegular,  // a FIFO, a device, a socket (a folder is System with EISDIR)
    TooLarge,    // more than the limit
    NulInName,   // the name holds a NUL byte (it would end the name early and open another file)
  } kind;
  int error_number = 0;
  std::string
      message;  // "Is a directory", "not a regular file", "file exceeds 16777216 bytes", ...
};

class NamedFile {
 public:
  // Opens read-only, close-on-exec, without blocking; then checks the descriptor. A path too long
  // for the system fails as the system would (ENAMETOOLONG) without being handed to it.
  static std::expected<NamedFile, NamedFileError> open(const std::filesystem::path& path);
  NamedFile(NamedFile&& other) noexcept;
  NamedFile& operator=(NamedFile&& other) noexcept;
  ~NamedFile();

  int fd() const { return fd_; }
  // The size the open file had when it was checked.
  std::uint64_t size() const { return size_; }
  // Gives the descriptor away; the object no longer closes it.
  int release();

  // Reads from the current offset to the end, but never more than limit + 1 bytes: a file longer
  // than `limit` fails with TooLarge.
  std::expected<std::string, NamedFileError> read_all(std::uint64_t limit);
  // The same read handed over in pieces as they arrive (no piece is held after its call); a file
  // longer than `limit` fails with TooLarge after the pieces within the limit.
  std::expected<void, NamedFileError> read_pieces(
      std::uint64_t limit, const std::function<void(std::string_view piece)>& piece);

 private:
  NamedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A limit that any file is within.
inline constexpr std::uint64_t kAnyFileSize = UINT64_MAX - 1;

// Opens and reads a whole named file of at most `limit` bytes; one that is larger when opened is
// refused without being read.
std::expected<std::string, NamedFileError> read_named_file(const std::filesystem::path& path,
                                                           std::uint64_t limit);

}  // namespace velmora
