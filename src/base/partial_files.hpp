#pragma once
// The record of the partial files that the application writes beside users' files (exports,
// settings backups, saved media, JianYing drafts and their materials), in "partial-files" of the
// application data folder; the start-up sweep removes what a killed run left.
#include <expected>
#include <string>
#include <string_view>

#include "util/partial_file_ledger.hpp"

namespace velmora {

struct AppPaths;

inline constexpr std::string_view kPartialFilesFolder = "partial-files";

std::expected<PartialFileLedger, std::string> outside_partial_files(const AppPaths& paths);

}  // namespace velmora
