#pragma once
// Small files that tell a living process from an ended one: the process that owns such a file
// holds an exclusive lock (flock) on it for as long as the file stands for something, and removes
// it while still holding the lock. The kernel lets the lock go when the process ends, however it
// ends, so another process that finds the file unlocked knows that its owner is gone.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace velmora {

// Opens `path` (never through a link) and takes its lock without waiting; -1 when it cannot be
// opened, or (errno EWOULDBLOCK) when a running process holds the lock.
int lock_if_abandoned(const std::filesystem::path& path, int flags);

// Whether the open file `fd` is still the one named `path` (not removed or replaced since it was
// opened): checked once its lock is held, since another process may have taken the file for
// abandoned and removed it between the opening and the lock.
bool still_named(int fd, const std::filesystem::path& path);

// A lock file of this process, removed (while still locked) and closed when it goes.
class HeldLockFile {
 public:
  HeldLockFile() = default;
  HeldLockFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  HeldLockFile(HeldLockFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
  HeldLockFile& operator=(HeldLockFile&& other) noexcept;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile() { release(); }

  // Creates `path` (which must not exist; its folder must) with kPrivateFileMode and takes its
  // lock. An error text when it cannot be made.
  static std::expected<HeldLockFile, std::string> create(const std::filesystem::path& path);

 private:
  void release();
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velmora
