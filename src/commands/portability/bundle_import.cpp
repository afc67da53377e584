#include "commands/portability/bundle_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "commands/portability/asset_pass.hpp"
#include "commands/portability/bundle_export.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_reader.hpp"
#include "commands/project_state/media_walk.hpp"
#include "commands/project_state/project_commands.hpp"
#include "platform/process/process_tree.hpp"
#include "util/ascii_case.hpp"
#include "util/digest.hpp"
#include "util/held_lock.hpp"
#include "util/private_folders.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Whether a saved project names a folder, from the saved projects' media, read the first time
// it is asked and kept in `held` (which holds saves off while it lives).
FolderStillNamed named_by_saved_projects(const AppPaths& paths, ProjectDb& db,
                                         std::optional<HeldMediaRefs>& held) {
  return [&paths, &db, &held](const fs::path& folder) -> std::expected<bool, std::string> {
    if (!held) {
      auto refs = hold_saved_media_refs(paths, db);
      if (!refs) return Unexpected(refs.error());
      held.emplace(std::move(*refs));
    }
    return project_state::names_path_within(held->refs(), folder);
  };
}

// A new file (never through a link) that an asset's bytes are streamed into.
class StagedFile {
 public:
  explicit StagedFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                   kPrivateFileMode)) {
    if (fd_ < 0) failure_ = errno;
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::string> write(std::string_view bytes) {
    if (fd_ < 0) return failed(failure_);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, std::string> close() {
    if (fd_ < 0) return failed(failure_);
    int r = ::close(std::exchange(fd_, -1));
    if (r != 0) return failed(errno);
    return {};
  }

 private:
  static Unexpected failed(int number) {
    return Unexpected("write-failed:" + std::string(std::strerror(number)));
  }
  int fd_ = -1;
  int failure_ = 0;
};

std::string file_name_of(std::string_view asset_path) {
  std::size_t slash = asset_path.rfind('/');
  return std::string(slash == std::string_view::npos ? asset_path : asset_path.substr(slash + 1));
}

// Extracts the declared assets of the inspected `archive` into `staging` and rewrites the record's
// references (`references`, as its inspection found them): a present asset to its file in
// `final_folder`, an absent one and a local file reference to a "bundle-missing://" marker. Each
// asset's bytes are read here only once: they are hashed as they are written, and an asset that
// does not match the manifest fails the extraction (its caller removes what was written).
std::expected<void, std::string> extract_bundle_assets(
    const ZipReader& archive, const std::vector<ProjectBundleAsset>& assets, PortabilityJobs& jobs,
    const std::string& job_id, AppHandle& app, const fs::path& staging,
    const fs::path& final_folder, ProjectRecord& record, const MediaReferenceIndex& references,
    std::vector<ProjectBundleWarning>& warnings, std::size_t workers) {
  ReferenceRewriteMap rewrites;
  const std::uint64_t n = assets.size();
  std::vector<char> present(n, 0);
  auto before = [&](std::size_t i) -> AssetStep {
    if (auto c = check_portability_cancelled(jobs, job_id); !c) return Unexpected(c.error());
    emit_portability_progress(app, job_id, "extracting", i, std::max<std::uint64_t>(n, 1));
    return {};
  };
  auto reader = [&] { return another_bundle_reader(archive); };
  auto extract = [&](ZipReader& mine, std::size_t i) -> AssetStep {
    const auto& asset = assets[i];
    // The file is named from the manifest's checked path, never from the archive's entry name.
    std::string name = file_name_of(asset.path);
    if (name.empty()) return Unexpected("unsafe-path:asset filename is missing");
    std::optional<StagedFile> file;
    auto found = stream_checked_bundle_asset(mine, asset, [&](std::string_view bytes) {
      if (!file) file.emplace(staging / name);
      return file->write(bytes);
    });
    if (!found) return Unexpected(found.error());
    if (!*found) return {};
    if (!file) file.emplace(staging / name);  // an empty asset
    if (auto closed = file->close(); !closed) return closed;
    present[i] = 1;
    return {};
  };
  if (auto pass = run_asset_pass<ZipReader>(app.executor(), workers, n, before, reader, extract);
      !pass)
    return Unexpected(pass.error());
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& asset = assets[i];
    std::string reference = std::string(kBundleReferencePrefix) + asset.path;
    rewrites[reference] =
        present[i] ? utf8::decode_lossy((final_folder / file_name_of(asset.path)).string())
                   : std::string(kMissingReferencePrefix) + asset.path;
  }

  for (const auto& [text, roles] : references) {
    if (!is_local_file_reference(text)) continue;
    rewrites[text] = std::string(kMissingReferencePrefix) + text;
    warnings.push_back({"missing-asset",
                        "Project references a local file outside the bundle: " + text,
                        std::nullopt});
  }
  auto rewritten = rewrite_project_media_references(record, rewrites);
  if (!rewritten) return Unexpected("invalid-project:" + rewritten.error().message);
  record = std::move(*rewritten);
  return {};
}

}  // namespace

bool is_safe_portable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPortableIdLength || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_local_file_reference(std::string_view reference) {
  auto path = local_media_path(reference);
  if (!path || path->empty()) return false;
  const std::string& p = *path;
  bool drive = p.size() >= 2 && p[1] == ':' &&
               ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
  return p.front() == '/' || p.front() == '\\' || drive;
}

std::expected<std::size_t, std::string> clean_stale_portable_assets(
    const fs::path& root, const std::optional<fs::path>& keep, const FolderStillNamed& still_named) {
  std::size_t removed = 0;
  std::error_code ec;
  auto root_status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(root_status)) return removed;
  fs::directory_iterator it(root, ec);
  if (ec) return Unexpected("cleanup-failed:" + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Unexpected("cleanup-failed:" + ec.message());
    const fs::path& entry = it->path();
    if (keep && entry == *keep) continue;
    auto status = fs::symlink_status(entry, ec);
    if (ec) return Unexpected("cleanup-failed:" + ec.message());
    if (!fs::is_directory(status)) continue;
    // The folder that an import of another instance is filling is held by it until its project
    // is stored.
    const process::UniqueFd hold(lock_if_abandoned(entry, O_RDONLY | O_DIRECTORY));
    if (!hold && errno == EWOULDBLOCK) continue;
    auto named = still_named(entry);
    if (!named) return Unexpected("cleanup-failed:" + named.error());
    if (*named) continue;
    // Removes links inside, never what they point at.
    if (fs::remove_all(entry, ec) > 0) ++removed;
    if (ec) return Unexpected("cleanup-failed:" + ec.message());
  }
  if (ec) return Unexpected("cleanup-failed:" + ec.message());
  return removed;
}

std::size_t sweep_unnamed_portable_assets(const AppPaths& paths, ProjectDb& db) {
  auto data_dir = paths.app_data_dir();
  if (!data_dir) return 0;
  const fs::path assets = *data_dir / kPortableAssetsFolder;
  std::error_code ec;
  // The folder itself must be a real folder: a link there is left alone.
  if (!fs::is_directory(fs::symlink_status(assets, ec))) return 0;
  std::optional<HeldMediaRefs> held;
  const FolderStillNamed still_named = named_by_saved_projects(paths, db, held);
  std::size_t removed = 0;
  fs::directory_iterator roots(assets, ec);
  for (; !ec && roots != fs::directory_iterator(); roots.increment(ec)) {
    const fs::path root = roots->path();
    std::error_code inner;
    if (!fs::is_directory(fs::symlink_status(root, inner))) continue;
    // A folder that a running import holds is passed over.
    auto cleaned = clean_stale_portable_assets(root, std::nullopt, still_named);
    if (cleaned)
      removed += *cleaned;
    else
      log::warn(kPortabilityLogTarget, "failed to remove the unnamed import folders of {}: {}",
                root.string(), cleaned.error());
    // An asset root left empty goes; an import that makes it meanwhile makes it again.
    ::rmdir(root.c_str());
  }
  if (ec) log::warn(kPortabilityLogTarget, "failed to list {}: {}", assets.string(), ec.message());
  return removed;
}

std::expected<ProjectBundleImportResult, std::string> import_project_bundle_job(
    AppHandle& app, ProjectDb& db, PortabilityJobs& jobs, const std::string& path,
    const ProjectImportMode& mode, const std::string& imported_suffix, const std::string& job_id,
    const ImportSeams& seams) {
  const std::size_t workers = seams.workers ? seams.workers : bundle_asset_workers();
  // The assets' entries are only looked up here; their bytes are read, checked and written once,
  // by the extraction, from the archive the inspection opened.
  auto opened = open_inspected_bundle(app, jobs, path, job_id, AssetBytes::LeftToCaller, workers);
  if (!opened) return Unexpected(opened.error());
  std::optional<ZipReader> archive(std::move(opened->archive));
  InspectedBundle& inspected = opened->inspected;
  if (seams.after_inspection) seams.after_inspection();
  auto now = current_time_millis();
  if (!now) return Unexpected(now.error());

  // The bundle's record becomes the stored one: its large texts are not copied.
  ProjectRecord record = std::move(inspected.record);
  const AppPaths& paths = app.paths();
  if (mode.kind == "new") {
    for (;;) {
      std::string id = new_uuid_v4();
      auto existing = load_project_record(paths, db, id);
      if (!existing) return Unexpected(existing.error());
      if (*existing) continue;
      record.id = std::move(id);
      break;
    }
    record.name += imported_suffix;
    record.created_at = *now;
    record.updated_at = *now;
  } else if (mode.kind == "replace") {
    if (!mode.project_id)
      return Unexpected("invalid-import-mode:replacement project id is missing");
    auto target = load_project_record(paths, db, *mode.project_id);
    if (!target) return Unexpected(target.error());
    if (!*target) return Unexpected("project-not-found:replacement target no longer exists");
    record.id = (*target)->id;
    record.name = (*target)->name;
    record.created_at = (*target)->created_at;
    record.updated_at = *now;
  } else {
    return Unexpected("invalid-import-mode:unknown project import mode");
  }
  if (!is_safe_portable_id(record.id))
    return Unexpected("invalid-project:project id is unsafe for portable asset storage");

  auto data_dir = paths.app_data_dir();
  if (!data_dir) return Unexpected("write-failed:" + data_dir.error());
  const fs::path staging = *data_dir / kPortabilityStagingFolder / new_uuid_v4();
  const fs::path root = *data_dir / kPortableAssetsFolder / record.id;
  const fs::path final_folder = root / new_uuid_v4();
  // Held until the import is done with it, so that another instance's start leaves it alone.
  auto held_staging = HeldStagingFolder::make(staging);
  if (!held_staging) return Unexpected("write-failed:" + held_staging.error());
  std::error_code ec;

  std::vector<ProjectBundleWarning> warnings = inspected.warnings;
  auto extracted =
      extract_bundle_assets(*archive, inspected.manifest.assets, jobs, job_id, app, staging,
                            final_folder, record, inspected.references, warnings, workers);
  archive.reset();  // the bundle file is not needed any more
  if (!extracted) {
    remove_quietly(staging);
    return Unexpected(extracted.error());
  }
  // Nothing else removes what an import leaves in the staging folder while the program runs.
  if (auto c = check_portability_cancelled(jobs, job_id); !c) {
    remove_quietly(staging);
    return Unexpected(c.error());
  }

  PortabilityJobs::ProjectLock project_lock = jobs.lock_project(record.id);
  bool any_extracted = std::any_of(
      inspected.manifest.assets.begin(), inspected.manifest.assets.end(),
      [&](const ProjectBundleAsset& a) { return fs::exists(staging / file_name_of(a.path), ec); });
  std::optional<fs::path> committed;
  if (any_extracted) {
    if (!final_folder.has_parent_path()) {
      remove_quietly(staging);
      return Unexpected("write-failed:asset destination has no parent");
    }
    // Another instance's start-up sweep removes an asset root that it finds empty: it is made
    // again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ec = make_private_directories(root);
      if (!ec) fs::rename(staging, final_folder, ec);
      if (ec != std::errc::no_such_file_or_directory) break;
    }
    if (ec) {
      remove_quietly(staging);
      return Unexpected("write-failed:" + ec.message());
    }
    committed = final_folder;
  } else {
    remove_quietly(staging);
  }

  emit_portability_progress(app, job_id, "committing", 0, 1);
  if (auto c = check_portability_cancelled(jobs, job_id); !c) {
    if (committed) remove_quietly(*committed);
    return Unexpected(c.error());
  }
  if (auto saved = save_project_record(paths, db, record); !saved) {
    if (committed) remove_quietly(*committed);
    return Unexpected(saved.error());
  }
  // An earlier import's folder stays while another project (a duplicate the page saved of this
  // one, say) names a file in it. The references are read once the stored record is this import's
  // and are kept from changing until the folders are gone.
  std::optional<HeldMediaRefs> held;
  const FolderStillNamed still_named = named_by_saved_projects(paths, db, held);
  if (auto cleaned = clean_stale_portable_assets(root, committed, still_named); !cleaned)
    log::write(log::Level::Warn, kPortabilityLogTarget,
               "failed to clean stale portable project assets after commit",
               {log::field("project_id", record.id), log::field("error", cleaned.error())});
  held.reset();  // saves wait while it is held
  emit_portability_progress(app, job_id, "done", 1, 1);

  return ProjectBundleImportResult{
      {record.id, record.name, record.created_at, record.updated_at, record.node_count},
      std::move(warnings)};
}

}  // namespace velmora
