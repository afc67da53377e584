#pragma once
// Finding the editor's draft root and writing the two draft files that the page composes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/jianying/limits.hpp"

namespace velmora {

class PartialFileLedger;

inline constexpr std::string_view kDraftContentFile = "draft_content.json";
inline constexpr std::string_view kDraftMetaInfoFile = "draft_meta_info.json";

// The folders where the editor keeps its drafts, for each of LOCALAPPDATA and APPDATA that is set
// (in that order); none when neither is.
std::vector<std::filesystem::path> jianying_draft_root_candidates();

// The first candidate that is an existing directory, or null.
CommandResult detect_jianying_draft_root();

// Writes `text` over `target` through a hidden ".<file name>.<uuid>.partial" sibling, recorded in
// `partials` while it exists; the error is the Chinese text that the page shows.
std::expected<void, std::string> write_draft_file_atomically(const std::filesystem::path& target,
                                                             std::string_view text,
                                                             std::string_view file_name,
                                                             const PartialFileLedger& partials);

CommandResult write_jianying_draft_files(const std::string& draft_folder_path,
                                         const std::string& draft_content_json,
                                         const std::string& draft_meta_info_json, AppHandle& app);

}  // namespace velmora
