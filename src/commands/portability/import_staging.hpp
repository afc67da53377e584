#pragma once
// The import staging folder "portability-tmp" under the application data folder. What a stopped
// run left there is swept at start-up.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace velmora {

struct AppPaths;

inline constexpr std::string_view kPortabilityStagingFolder = "portability-tmp";

// Removes everything inside the staging folder (links themselves, never what they point at);
// returns how many top-level items were removed. Failures are logged.
std::size_t sweep_portability_staging(const std::filesystem::path& app_data_dir);
void sweep_portability_staging(const AppPaths& paths);

}  // namespace velmora
