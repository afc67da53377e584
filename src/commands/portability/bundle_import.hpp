#pragma once
// Importing a bundle: the bundle is inspected and, still open, handed to the extraction, which
// reads each asset once into a staging folder and checks it against its declared size and digest
// as it writes it; the project's "bundle://" references are pointed at the extracted files, the
// folder is moved into "portable-assets/<project id>/" and the project is stored.
#include <expected>
#include <filesystem>
#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/portability/bundle_records.hpp"
#include "commands/portability/limits.hpp"

namespace velmora {

class AppHandle;
struct AppPaths;
class PortabilityJobs;
class ProjectDb;

inline constexpr std::string_view kPortableAssetsFolder = "portable-assets";
inline constexpr std::string_view kPortabilityLogTarget = "velmora_lib::commands::portability";

// 1 to 128 ASCII letters, digits, ".", "_" or "-", and neither "." nor "..".
bool is_safe_portable_id(std::string_view id);

// True for a reference that names a file on this machine by an absolute path (a plain path, a
// "file://" or an "asset://localhost/" URL): such a reference inside an imported project would
// make a later export pack the importing user's own file.
bool is_local_file_reference(std::string_view reference);

// Whether a saved project still names a file in an earlier import's folder, or why that could
// not be told.
using FolderStillNamed =
    std::function<std::expected<bool, std::string>(const std::filesystem::path& folder)>;

// Removes every real folder directly inside `root` except `keep` and those still named; plain
// files and links stay, and so does a folder that a running import holds. A folder whose naming
// cannot be told stops the clean-up and is kept. Gives how many folders went.
std::expected<std::size_t, std::string> clean_stale_portable_assets(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& keep,
    const FolderStillNamed& still_named);

// Removes the import folders "portable-assets/<project id>/<folder>" that no saved project names
// and no running import holds (an import holds its folder from staging until its project is
// stored), and the asset roots left empty: what an import killed between moving its folder in and
// storing its project left. Run at start; gives how many folders went. Failures are logged.
std::size_t sweep_unnamed_portable_assets(const AppPaths& paths, ProjectDb& db);

struct ImportSeams {
  std::function<void()> after_inspection;  // runs between the inspection and the extraction
  std::size_t workers = 0;                 // threads for the assets; 0: one per core
};

std::expected<ProjectBundleImportResult, std::string> import_project_bundle_job(
    AppHandle& app, ProjectDb& db, PortabilityJobs& jobs, const std::string& path,
    const ProjectImportMode& mode, const std::string& imported_suffix, const std::string& job_id,
    const ImportSeams& seams = {});

}  // namespace velmora
