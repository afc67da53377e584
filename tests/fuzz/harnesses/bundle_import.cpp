// A project bundle imported as a new project: the archive's bytes (held in memory, opened by path
// as the program opens a chosen file) through the inspection, the extraction of its assets and
// the rewriting of the project's references. An import that fails leaves nothing: no project, no
// staged file, no asset folder. One that succeeds stores a project whose references hold no
// "bundle://" text and name no file on this machine but the extracted assets, each of which
// exists inside the project's own asset folder. The project and its folder are removed again.
#include <cstdint>
#include <filesystem>

#include "commands/portability/bundle_export.hpp"
#include "commands/portability/bundle_import.hpp"
#include "commands/portability/bundle_records.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/project_state/media_walk.hpp"
#include "commands/project_state/project_commands.hpp"
#include "commands/project_state/project_db.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

bool empty_folder(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

std::size_t project_count(const AppPaths& paths, ProjectDb& db) {
  auto summaries = load_project_summaries(paths, db);
  fuzz::check(summaries.has_value(), "the projects do not list");
  return summaries->size();
}

bool within(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static PortabilityJobs jobs;
  fuzz::FuzzApp& app = fuzz::FuzzApp::get();
  ProjectDb& db = app.state().get<ProjectDb>();
  const AppPaths& paths = app.paths();
  const fs::path data_dir = *paths.app_data_dir();
  const fs::path staging = data_dir / kPortabilityStagingFolder;
  const fs::path assets = data_dir / kPortableAssetsFolder;
  const std::size_t before = project_count(paths, db);

  fuzz::MemoryFile file(fuzz::as_text(data, size));
  auto imported = import_project_bundle_job(app, db, jobs, file.path().string(),
                                            ProjectImportMode{"new", std::nullopt}, " (imported)",
                                            "fuzz", ImportSeams{.workers = 1});
  fuzz::check(empty_folder(staging), "an import leaves staged files");
  if (!imported) {
    fuzz::check(!imported.error().empty(), "a failed import gives no reason");
    fuzz::check(project_count(paths, db) == before, "a failed import stores a project");
    fuzz::check(empty_folder(assets), "a failed import leaves assets");
    return 0;
  }

  const std::string id = imported->project.id;
  fuzz::check(is_safe_portable_id(id), "the imported project has an unsafe id", id);
  auto stored = load_project_record(paths, db, id);
  fuzz::check(stored && *stored, "the imported project is not stored");
  const fs::path own = assets / id;
  auto references = collect_project_media_references(**stored);
  fuzz::check(references.has_value(), "the imported project's references do not read");
  for (const auto& [text, roles] : *references) {
    fuzz::check(!text.starts_with(kBundleReferencePrefix), "a bundle reference is left", text);
    if (!is_local_file_reference(text)) continue;
    const fs::path path(local_media_path(text).value_or(text));
    fuzz::check(within(path, own), "the project names a file outside its assets", text);
    std::error_code ec;
    fuzz::check(fs::is_regular_file(fs::symlink_status(path, ec)),
                "a rewritten reference names no extracted file", text);
  }
  // Only the project's own folder is in the assets root.
  std::error_code listed;
  for (const auto& entry : fs::directory_iterator(assets, listed))
    fuzz::check(entry.path() == own, "an import writes beside its own asset folder",
                entry.path().native());

  auto deleted = delete_project(paths, db, id);
  fuzz::check(deleted.has_value(), "the imported project does not delete");
  std::error_code ec;
  fs::remove_all(assets, ec);
  return 0;
}
