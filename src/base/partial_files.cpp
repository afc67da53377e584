/*
 * Builds the ledger over the partial-files folder inside the application data folder, or passes on
 * that folder's error.
 */
#include "base/partial_files.hpp"

#include "base/app_handle.hpp"

namespace velmora {

std::expected<PartialFileLedger, std::string> outside_partial_files(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return PartialFileLedger(*dir / kPartialFilesFolder);
}

}  // namespace velmora
