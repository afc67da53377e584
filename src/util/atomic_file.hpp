#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// How the hidden sibling of an atomic write is named.
enum class PartialName {
  WithTarget,  // ".<name>.<uuid>.partial"
  UuidOnly,    // ".<uuid>.partial"
};

// A partial name longer than this (the file systems' name limit) falls back to ".<uuid>.partial".
inline constexpr std::size_t kMaxPartialNameBytes = 255;

// Writes `bytes` into a hidden sibling ".<name>.<uuid>.partial" of `target`, flushes it and renames
// it over the target; the partial file is removed when any step fails. The error is a readable
// description of the failed step and its cause. `mode` is the permission of a newly created file.
std::expected<void, std::string> write_file_atomically(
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

// Copies the file `from` to `to` through a hidden partial sibling of `to` that is then moved into
// place without replacing anything there. The error is the system's description of the cause.
std::expected<void, std::string> copy_file_to_new_path(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Reads a whole file. The error names the cause (strerror text).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace velmora
