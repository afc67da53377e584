#pragma once
// The import staging folder "portability-tmp" under the application data folder. What a stopped
// run left in it, and in the record of the partial files written beside users' files
// (base/partial_files.hpp), is swept at start-up.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/partial_files.hpp"

namespace velmora {

struct AppPaths;

inline constexpr std::string_view kPortabilityStagingFolder = "portability-tmp";

// One import's own folder in the staging folder, made and locked: while it is held, no sweep
// (another instance's start on the same data folder) removes it.
class HeldStagingFolder {
 public:
  // Makes `folder` (and its missing parents) and takes its lock.
  static std::expected<HeldStagingFolder, std::string> make(const std::filesystem::path& folder);
  HeldStagingFolder(HeldStagingFolder&& other) noexcept;
  HeldStagingFolder& operator=(HeldStagingFolder&&) = delete;
  ~HeldStagingFolder();

 private:
  explicit HeldStagingFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes everything inside the staging folder (links themselves, never what they point at)
// except the folders of imports still running; returns how many top-level items were removed.
// Failures are logged.
std::size_t sweep_portability_staging(const std::filesystem::path& app_data_dir);
// Both sweeps: the staging folder and the partial files a killed run left in users' folders.
void sweep_portability_staging(const AppPaths& paths);

}  // namespace velmora
