#include "commands/portability/import_staging.hpp"

#include <system_error>

#include "base/app_handle.hpp"
#include "base/log.hpp"

namespace velmora {
std::size_t sweep_portability_staging(const std::filesystem::path& app_data_dir) {
  namespace fs = std::filesystem;
  fs::path staging = app_data_dir / kPortabilityStagingFolder;
  std::error_code ec;
  // The staging folder itself must be a real folder: a link there is left alone.
  if (!fs::is_directory(fs::symlink_status(staging, ec))) return 0;
  std::size_t removed = 0;
  fs::directory_iterator it(staging, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);  // does not follow links
    if (remove_ec)
      log::warn(kLogTarget, "failed to remove stale import staging {}: {}", it->path().string(),
                remove_ec.message());
    else
      ++removed;
  }
  if (ec) log::warn(kLogTarget, "failed to list {}: {}", staging.string(), ec.message());
  return removed;
}

std::expected<PartialFileLedger, std::string> outside_partial_files(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return PartialFileLedger(*dir / kPartialFilesFolder);
}

void sweep_portability_staging(const AppPaths& paths) {
  auto dir = paths.app_data_dir();
  if (!dir) return;
  sweep_portability_staging(*dir);
  if (std::size_t removed = PartialFileLedger(*dir / kPartialFilesFolder).sweep(); removed > 0)
    log::info(kLogTarget, "removed {} partial files left by an earlier run", removed);
}

}  // namespace velmora
