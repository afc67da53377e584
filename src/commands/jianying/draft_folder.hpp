#pragma once
// The name of a new draft folder and its exclusive creation under the draft root.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/jianying/limits.hpp"

namespace velmora {

// The name used when nothing usable is left of the requested one.
inline constexpr std::string_view kDefaultDraftName = "剪映草稿";

// Forbidden characters to spaces, white space and dots trimmed, "剪映草稿" when nothing is left,
// at most 60 characters.
std::string sanitize_draft_folder_name(std::string_view draft_name);

// Creates the draft folder under `root`: "<name>", else "<name> (n)" for n from 2 to 99, else
// "<name>-<unix seconds>" and numbered forms of it. Each candidate is created exclusively, so
// an existing folder (or one that another preparation makes at the same moment) is never
// reused. The error is the cause as the system gives it.
std::expected<std::filesystem::path, std::string> unique_draft_folder_path(
    const std::filesystem::path& root, std::string_view name);

}  // namespace velmora
