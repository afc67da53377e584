/*
 * Resolves the per-user folders and reports a missing one only when it is asked for. An empty path
 * marks the failure, and the accessors share one check that turns it into an error.
 */
#include "base/app_handle.hpp"
#include "platform/user_folders.hpp"

namespace velmora {
namespace {
std::expected<std::filesystem::path, std::string> known(const std::filesystem::path& p) {
  if (p.empty()) return std::unexpected("unknown path");
  return p;
}
}  // namespace

std::expected<std::filesystem::path, std::string> AppPaths::app_data_dir() const {
  return known(app_data);
}
std::expected<std::filesystem::path, std::string> AppPaths::app_local_data_dir() const {
  return known(app_local_data);
}
std::expected<std::filesystem::path, std::string> AppPaths::download_dir() const {
  return known(downloads);
}

AppPaths AppPaths::resolve() {
  AppPaths paths;
  // A folder that cannot be found becomes an empty path, so the others still resolve and start-up
  // goes on.
  paths.app_data = folders::app_data_dir().value_or(std::filesystem::path());
  paths.app_local_data = folders::app_local_data_dir().value_or(std::filesystem::path());
  paths.temp = folders::temp_dir();
  paths.downloads = folders::downloads_dir().value_or(std::filesystem::path());
  return paths;
}

}  // namespace velmora
