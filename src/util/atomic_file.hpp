#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/limits.hpp"

namespace velmora {

// A folder held by a descriptor, so that a file made in it is renamed and removed in that same
// folder even when the folder's path comes to name another one meanwhile (the folder moved away
// and a link to somewhere else put in its place).
class HeldFolder {
 public:
  // Opens the folder the path names now (links on the way followed); the error is the errno.
  static std::expected<HeldFolder, int> open(const std::filesystem::path& folder);
  // The folder `name` of `parent`, never through a link.
  static std::expected<HeldFolder, int> open_in(const HeldFolder& parent, const std::string& name);
  HeldFolder(HeldFolder&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_(std::move(other.path_)),
        device_(other.device_),
        inode_(other.inode_) {}
  HeldFolder& operator=(HeldFolder&&) = delete;
  ~HeldFolder();

  // A descriptor for the *at calls only (it reads and lists nothing).
  int fd() const { return fd_; }
  // The path it was opened by, which need not name it any longer.
  const std::filesystem::path& path() const { return path_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  static std::expected<HeldFolder, int> held(int fd, std::filesystem::path path);
  HeldFolder(int fd, std::filesystem::path path, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Writes all of `bytes` at the descriptor's offset, again where a signal interrupted the write;
// false with errno set when a write fails (or takes nothing).
bool write_all(int fd, std::string_view bytes);

// How the hidden sibling of an atomic write is named.
enum class PartialName {
  WithTarget,  // ".<name>.<uuid>.partial"
  UuidOnly,    // ".<uuid>.partial"
};

// The step of an atomic write that failed, with the operating system's error number.
struct AtomicWriteError {
  enum class Step {
    Write,    // creating, writing, flushing or closing the partial file
    Replace,  // moving the partial file to the target
  };
  Step step;
  int error_number;
  std::string message;  // a readable description of the failed step and its cause
};

// Writes `bytes` into a hidden sibling ".<name>.<uuid>.partial" of `target`, flushes it, renames
// it over the target and flushes the folder; the partial file is removed when any step fails. The
// partial file is created, renamed and removed through the folder held open (HeldFolder), so that
// a folder moved away meanwhile keeps its partial file neither behind nor in another folder. The
// error is a readable description of the failed step and its cause. `mode` is the permission of a
// newly created file. The partial file is locked (flock) from its creation until it has been
// renamed or removed, so that a sweep of abandoned partial files (remove_abandoned_partial_files)
// passes over it while this process lives.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
    PartialName naming = PartialName::WithTarget);
// The hidden sibling of `target` that an atomic write with this naming goes through.
std::filesystem::path partial_sibling_path(const std::filesystem::path& target, PartialName naming);
// The same write through the partial file `partial_name` in `folder`, the target's folder, which
// the caller chose (and may have recorded) beforehand.
std::expected<void, std::string> write_file_atomically_through(const std::filesystem::path& target,
                                                               const HeldFolder& folder,
                                                               const std::string& partial_name,
                                                               std::string_view bytes,
                                                               unsigned mode = 0644);
// The same, telling which step failed; `replace` false never replaces an entry at the target, as
// write_new_file_atomically.
std::expected<void, AtomicWriteError> write_file_atomically_in(const HeldFolder& folder,
                                                               const std::filesystem::path& target,
                                                               const std::string& partial_name,
                                                               std::string_view bytes,
                                                               unsigned mode, bool replace,
                                                               bool* target_existed = nullptr);
// The same, telling which step failed.
std::expected<void, AtomicWriteError> write_file_atomically_by_step(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
    PartialName naming = PartialName::WithTarget);

// The same, except that the last step never replaces an entry at the target: when something is
// there already the write fails with "failed to create <target>: File exists" and
// `target_existed` (when given) is set.
std::expected<void, std::string> write_new_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           unsigned mode = 0644,
                                                           bool* target_existed = nullptr);

// Renames `from` to `to` unless something is at `to` already ("File exists" then). The error is the
// system's description of the cause.
std::expected<void, std::string> rename_without_replacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Copies the regular file `from` to `to` through a hidden partial sibling of `to`, created with
// `mode`, that is then moved into place without replacing anything there; the partial file is
// locked while it is written, as the atomic writes' are. The error is the system's description of
// the cause.
std::expected<void, std::string> copy_file_to_new_path(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       unsigned mode);

// Flushes a folder's entries (a rename into it) to the disk; false when that failed.
bool sync_folder(const std::filesystem::path& folder);
bool sync_folder(const HeldFolder& folder);
// Flushes a file's content to the disk; the error is the system's description of the cause.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);

}  // namespace velmora
