#pragma once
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

// Writes `bytes` into a hidden sibling ".<name>.<uuid>.partial" of `target`, flushes it and renames
// it over the target; the partial file is removed when any step fails. The error is a readable
// description of the failed step and its cause. `mode` is the permission of a newly created file.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0644,
    PartialName naming = PartialName::WithTarget);

// Reads a whole file. The error names the cause (strerror text).
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace velmora
