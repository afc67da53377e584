#include "commands/portability/bundle_import.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "commands/portability/bundle_export.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/portability/media_walk.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_reader.hpp"
#include "commands/project_state/project_commands.hpp"
#include "util/ascii_case.hpp"
#include "util/digest.hpp"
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

// Writes a new file (never through a link) with the given bytes.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected("write-failed:" + std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Unexpected("write-failed:" + std::string(std::strerror(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Unexpected("write-failed:" + std::string(std::strerror(errno)));
  return {};
}

std::string file_name_of(std::string_view asset_path) {
  std::size_t slash = asset_path.rfind('/');
  return std::string(slash == std::string_view::npos ? asset_path : asset_path.substr(slash + 1));
}

// Extracts the declared assets into `staging` and rewrites the record's references: a present
// asset to its file in `final_folder`, an absent one and a local file reference to a
// "bundle-missing://" marker.
std::expected<void, std::string> extract_bundle_assets(
    const std::string& bundle_path, const std::vector<ProjectBundleAsset>& assets,
    PortabilityJobs& jobs, const std::string& job_id, AppHandle& app, const fs::path& staging,
    const fs::path& final_folder, ProjectRecord& record,
    std::vector<ProjectBundleWarning>& warnings) {
  auto opened = ZipReader::open(bundle_path);
  if (!opened)
    return Unexpected(
        (opened.error().kind == ZipOpenError::Kind::Io ? "read-failed:" : "invalid-zip:") +
        opened.error().message);
  const ZipReader& archive = *opened;
  if (auto c = validate_bundle_zip_entries(archive); !c) return Unexpected(c.error());

  ReferenceRewriteMap rewrites;
  const std::uint64_t n = assets.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& asset = assets[i];
    if (auto c = check_portability_cancelled(jobs, job_id); !c) return Unexpected(c.error());
    emit_portability_progress(app, job_id, "extracting", i, std::max<std::uint64_t>(n, 1));
    std::string reference = std::string(kBundleReferencePrefix) + asset.path;
    auto bytes = read_bundle_zip_entry(archive, asset.path, kMaxBundleFileBytes);
    if (!bytes) return Unexpected(bytes.error());
    if (!*bytes) {
      rewrites[reference] = std::string(kMissingReferencePrefix) + asset.path;
      continue;
    }
    if ((*bytes)->size() != asset.size || digest::sha256_hex(**bytes) != asset.sha256)
      return Unexpected("checksum-mismatch:" + asset.path);
    // The file is named from the manifest's checked path, never from the archive's entry name.
    std::string name = file_name_of(asset.path);
    if (name.empty()) return Unexpected("unsafe-path:asset filename is missing");
    if (auto w = write_new_file(staging / name, **bytes); !w) return w;
    rewrites[reference] = utf8::decode_lossy((final_folder / name).string());
  }

  for (const auto& [text, roles] : collect_project_media_references(record)) {
    if (!is_local_file_reference(text)) continue;
    rewrites[text] = std::string(kMissingReferencePrefix) + text;
    warnings.push_back({"missing-asset",
                        "Project references a local file outside the bundle: " + text,
                        std::nullopt});
  }
  auto rewritten = rewrite_project_media_references(record, rewrites);
  if (!rewritten) return Unexpected(rewritten.error());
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

std::expected<void, std::string> clean_stale_portable_assets(const fs::path& root,
                                                             const std::optional<fs::path>& keep) {
  std::error_code ec;
  auto root_status = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(root_status)) return {};
  fs::directory_iterator it(root, ec);
  if (ec) return Unexpected("cleanup-failed:" + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Unexpected("cleanup-failed:" + ec.message());
    const fs::path& entry = it->path();
    if (keep && entry == *keep) continue;
    auto status = fs::symlink_status(entry, ec);
    if (ec) return Unexpected("cleanup-failed:" + ec.message());
    if (!fs::is_directory(status)) continue;
    fs::remove_all(entry, ec);  // removes links inside, never what they point at
    if (ec) return Unexpected("cleanup-failed:" + ec.message());
  }
  if (ec) return Unexpected("cleanup-failed:" + ec.message());
  return {};
}

std::expected<ProjectBundleImportResult, std::string> import_project_bundle_job(
    AppHandle& app, ProjectDb& db, PortabilityJobs& jobs, const std::string& path,
    const ProjectImportMode& mode, const std::string& imported_suffix, const std::string& job_id,
    const ImportSeams& seams) {
  auto inspected = inspect_project_bundle_archive(app, jobs, path, job_id);
  if (!inspected) return Unexpected(inspected.error());
  if (seams.after_inspection) seams.after_inspection();
  auto now = current_time_millis();
  if (!now) return Unexpected(now.error());

  ProjectRecord record = inspected->record;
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
    record.name = inspected->record.name + imported_suffix;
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
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return Unexpected("write-failed:" + ec.message());

  std::vector<ProjectBundleWarning> warnings = inspected->warnings;
  if (auto x = extract_bundle_assets(path, inspected->manifest.assets, jobs, job_id, app, staging,
                                     final_folder, record, warnings);
      !x) {
    remove_quietly(staging);
    return Unexpected(x.error());
  }
  // Nothing else removes what an import leaves in the staging folder while the program runs.
  if (auto c = check_portability_cancelled(jobs, job_id); !c) {
    remove_quietly(staging);
    return Unexpected(c.error());
  }

  PortabilityJobs::ProjectLock project_lock = jobs.lock_project(record.id);
  bool any_extracted = std::any_of(
      inspected->manifest.assets.begin(), inspected->manifest.assets.end(),
      [&](const ProjectBundleAsset& a) { return fs::exists(staging / file_name_of(a.path), ec); });
  std::optional<fs::path> committed;
  if (any_extracted) {
    if (!final_folder.has_parent_path()) {
      remove_quietly(staging);
      return Unexpected("write-failed:asset destination has no parent");
    }
    fs::create_directories(root, ec);
    if (!ec) fs::rename(staging, final_folder, ec);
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
  if (auto cleaned = clean_stale_portable_assets(root, committed); !cleaned)
    log::write(log::Level::Warn, kPortabilityLogTarget,
               "failed to clean stale portable project assets after commit",
               {log::field("project_id", record.id), log::field("error", cleaned.error())});
  emit_portability_progress(app, job_id, "done", 1, 1);

  return ProjectBundleImportResult{
      {record.id, record.name, record.created_at, record.updated_at, record.node_count},
      std::move(warnings)};
}

}  // namespace velmora
