#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/limits.hpp"

namespace velmora {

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
// error is a readable description of the failed step and its cause. `mode` is the permission of a
// newly created file.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
    PartialName naming = PartialName::WithTarget);
// The hidden sibling of `target` that an atomic write with this naming goes through.
std::filesystem::path partial_sibling_path(const std::filesystem::path& target, PartialName naming);
// The same write through a partial file the caller chose (and may have recorded) beforehand.
std::expected<void, std::string> write_file_atomically_through(const std::filesystem::path& target,
                                                               const std::filesystem::path& partial,
                                                               std::string_view bytes,
                                                               unsigned mode = 0644);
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
// `mode`, that is then moved into place without replacing anything there. The error is the
// system's description of the cause.
std::expected<void, std::string> copy_file_to_new_path(const std::filesystem::path& from,
                                                       const std::filesystem::path& to,
                                                       unsigned mode);

// Flushes a folder's entries (a rename into it) to the disk; false when that failed.
bool sync_folder(const std::filesystem::path& folder);
// Flushes a file's content to the disk; the error is the system's description of the cause.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);

}  // namespace velmora
