#pragma once
// Small files that tell a living process from an ended one: the process that owns such a file
// holds an exclusive lock (flock) on it for as long as the file stands for something, and removes
// it while still holding the lock. The kernel lets the lock go when the process ends, however it
// ends, so another process that finds the file unlocked knows that its owner is gone.
//
// Such a file is never opened through a link, and never in a way that could block: an entry that
// is not a regular file (a FIFO, a device, a folder) is no lock file and is not taken for one.
#include <expected>
#include <filesystem>
#include <string>

#include "util/atomic_file.hpp"

namespace velmora {

// Opens `path` (never through a link, never waiting on a FIFO or a device) and takes its lock
// without waiting; -1 when it cannot be opened, when it is no regular file (errno EINVAL; a folder
// is taken only when `flags` hold O_DIRECTORY), or (errno EWOULDBLOCK) when a running process
// holds the lock.
int lock_if_abandoned(const std::filesystem::path& path, int flags);
// The same for the entry `name` of `folder`, opened through the folder.
int lock_if_abandoned(const HeldFolder& folder, const std::string& name, int flags);

// Whether the open file `fd` is still the one named `path` (not removed or replaced since it was
// opened): checked once its lock is held, since another process may have taken the file for
// abandoned and removed it between the opening and the lock.
bool still_named(int fd, const std::filesystem::path& path);

// An entry of a folder left by a process that has ended, locked (so that no other process takes
// it for abandoned as well) and still the file that the folder names.
class AbandonedEntry {
 public:
  // The entry `name` of `folder` (which must outlive it), opened for reading; the error number
  // when it cannot be had: EWOULDBLOCK while a living process holds its lock, ENOENT when nothing
  // is there (or another process removed it first), EINVAL when it is no regular file, or the
  // error of the opening.
  static std::expected<AbandonedEntry, int> take(const HeldFolder& folder, std::string name);
  AbandonedEntry(AbandonedEntry&& other) noexcept;
  AbandonedEntry& operator=(AbandonedEntry&&) = delete;
  AbandonedEntry(const AbandonedEntry&) = delete;
  ~AbandonedEntry();

  int fd() const { return fd_; }
  // Removes the entry through its folder while still locked, then lets it go.
  void remove() &&;

 private:
  AbandonedEntry(const HeldFolder& folder, std::string name, int fd)
      : folder_(&folder), name_(std::move(name)), fd_(fd) {}
  const HeldFolder* folder_;
  std::string name_;
  int fd_ = -1;
};

// Removes the entry `name` of `folder` when it is a file whose owner has ended; 0 when it was
// removed, else the error number of AbandonedEntry::take (EWOULDBLOCK: a living process holds it).
int remove_if_abandoned(const HeldFolder& folder, const std::string& name);

// A lock file of this process, removed (while still locked) and closed when it goes.
class HeldLockFile {
 public:
  HeldLockFile() = default;
  // The lock file at `path`, whose lock the open file `fd` holds.
  HeldLockFile(std::filesystem::path path, int fd);
  HeldLockFile(HeldLockFile&& other) noexcept;
  HeldLockFile& operator=(HeldLockFile&& other) noexcept;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile() { release(); }

  // Creates `path` (which must not exist; its folder must) with kPrivateFileMode and takes its
  // lock. An error text when it cannot be made.
  static std::expected<HeldLockFile, std::string> create(const std::filesystem::path& path);
  // The same for the entry `name` of `folder`: made, locked and, when it goes, removed through
  // the folder, wherever the folder's path leads meanwhile.
  static std::expected<HeldLockFile, std::string> create(const HeldFolder& folder,
                                                         const std::string& name);

 private:
  HeldLockFile(int folder, std::filesystem::path name, int fd);
  void release();
  int folder_ = -1;  // a descriptor of its own, or -1 when `path_` is the whole path
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velmora
