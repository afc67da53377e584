#include "commands/portability/bundle_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/deflate_pipeline.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/portability/limits.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_writer.hpp"
#include "commands/project_state/media_walk.hpp"
#include "commands/project_state/project_commands.hpp"
#include "platform/process/process_tree.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/media_table.hpp"
#include "util/named_file.hpp"
#include "util/partial_file_ledger.hpp"
#include "util/path_limit.hpp"
#include "util/task_pool.hpp"
#include "util/url_readers.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;

constexpr std::string_view kAssetTooLarge =
    "size-limit:project asset exceeds the single-file limit";
constexpr std::string_view kTooManyAssets = "file-limit:bundle contains too many files";
constexpr std::string_view kBundleTooLarge = "size-limit:bundle exceeds the expanded-size limit";

std::string system_error_text(int code) {
  return std::strerror(code);
}

// Where a packed asset's bytes come from when the archive is written.
struct AssetSource {
  std::optional<fs::path> file;  // read again from disk
  std::string bytes;             // a decoded data URL
};

struct Plan {
  std::map<std::string, ProjectBundleAsset> assets;  // by path, so in byte order of paths
  std::map<std::string, AssetSource> sources;
  std::uint64_t total_bytes = 0;
  ReferenceRewriteMap rewrites;
  std::vector<ProjectBundleWarning> warnings;
};

// The outcome of resolving one reference: not read (a warning), or content with its digest.
struct Resolved {
  std::optional<ProjectBundleWarning> warning;
  std::string mime;
  std::string sha256;
  std::uint64_t size = 0;
  AssetSource source;
};

ProjectBundleWarning not_read_warning(const std::string& reference) {
  if (reference.starts_with("http://") || reference.starts_with("https://"))
    return {"external-source", "Remote media remains linked and was not downloaded.", std::nullopt};
  return {"unreadable-source", "A local media source could not be read.", std::nullopt};
}

// Hashes a file from disk without holding it: its digest and length.
std::expected<std::pair<std::string, std::uint64_t>, std::string> hash_file(const fs::path& path) {
  auto file = NamedFile::open(path);
  if (!file) return Unexpected(unreadable_source_text(path, file.error().message));
  digest::Sha256 sha;
  std::vector<char> chunk(kExportCopyChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file->fd(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(unreadable_source_text(path, system_error_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxBundleFileBytes) return Unexpected(std::string(kAssetTooLarge));
    sha.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return std::pair{sha.finish_hex(), total};
}

std::expected<Resolved, std::string> resolve_data_url(const std::string& reference) {
  // Repeated markers all leave the media type: "image/png;base64;base64" is stored as image/png.
  constexpr DataUrlRule kRule{.prefix = DataUrlRule::Prefix::First,
                              .marker = DataUrlRule::Marker::RepeatedSuffix};
  auto url = read_data_url(reference, kRule);
  if (!url && url.error() == DataUrlFault::NotBase64)
    return Unexpected("unreadable-source:only base64 data URLs are supported");
  if (!url) return Unexpected("unreadable-source:invalid data URL");
  auto bytes = base64::decode_explained(url->payload);
  if (!bytes) return Unexpected("unreadable-source:invalid base64 data URL: " + bytes.error());
  if (bytes->size() > kMaxBundleFileBytes) return Unexpected(std::string(kAssetTooLarge));
  Resolved r;
  r.mime = std::string(url->mime);
  r.sha256 = digest::sha256_hex(*bytes);
  r.size = bytes->size();
  r.source.bytes = std::move(*bytes);
  return r;
}

std::expected<Resolved, std::string> resolve_reference(const std::string& reference) {
  if (reference.starts_with(kBundleReferencePrefix)) {
    std::string_view path = reference;
    while (path.starts_with(kBundleReferencePrefix))
      path.remove_prefix(kBundleReferencePrefix.size());
    Resolved r;
    r.warning = ProjectBundleWarning{"missing-asset",
                                     "Project contains an unresolved bundle asset: " + reference,
                                     std::string(path)};
    return r;
  }
  if (reference.starts_with("data:")) return resolve_data_url(reference);
  auto local = local_media_path(reference);
  Resolved not_read;
  not_read.warning = not_read_warning(reference);
  if (!local) return not_read;
  fs::path path(*local);
  if (!path.is_absolute()) return not_read;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP)
      return not_read;
    return Unexpected(unreadable_source_text(path, system_error_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) return not_read;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxBundleFileBytes)
    return Unexpected(std::string(kAssetTooLarge));
  // The digest is taken by the caller, on the job's threads.
  Resolved r;
  r.source.file = std::move(path);
  return r;
}

// Plans one resolved asset: a new path is counted against the bundle's limits at once, so a
// project far over them fails before its media have all been read.
std::expected<void, std::string> record_asset(Plan& plan, const std::string& reference,
                                              const std::set<std::string>& roles, Resolved r) {
  std::string path =
      std::string(kAssetPrefix) + r.sha256 + "." + bundle_asset_extension(r.mime, reference);
  auto it = plan.assets.find(path);
  if (it == plan.assets.end()) {
    if (plan.assets.size() + 1 > kMaxBundleAssets) return Unexpected(std::string(kTooManyAssets));
    plan.total_bytes += r.size;
    if (plan.total_bytes > kMaxBundleTotalBytes) return Unexpected(std::string(kBundleTooLarge));
    ProjectBundleAsset asset{path, r.sha256, r.size, bundle_media_type(r.mime, reference), {}};
    it = plan.assets.emplace(path, std::move(asset)).first;
    plan.sources.emplace(path, std::move(r.source));
  }
  auto& held = it->second.roles;
  for (const auto& role : roles)
    if (std::find(held.begin(), held.end(), role) == held.end()) held.push_back(role);
  plan.rewrites[reference] = std::string(kBundleReferencePrefix) + path;
  return {};
}

// One archive entry as its deflated pieces come out of the pipeline. An asset's cancellation
// check and progress event come when the archive starts the entry; a file's bytes, read again, are
// checked once more against the planned digest as they pass.
class PipelineEntrySource : public ZipEntrySource {
 public:
  struct Asset {
    AppHandle& app;
    PortabilityJobs& jobs;
    const std::string& job_id;
    std::uint64_t index, total;
    const ProjectBundleAsset& manifest;
  };
  PipelineEntrySource(DeflatePipeline& pipeline, std::size_t index, std::optional<Asset> asset)
      : pipeline_(pipeline), index_(index), asset_(std::move(asset)) {}

  std::uint64_t size() const override { return pipeline_.entry(index_).size; }
  bool deflated() const override { return true; }
  std::optional<std::uint32_t> crc32() const override {
    if (pieces_left_ != 0) return std::nullopt;
    return crc_;
  }

  std::expected<void, std::string> open() override {
    if (asset_) {
      if (auto c = check_portability_cancelled(asset_->jobs, asset_->job_id); !c)
        return Unexpected(c.error());
      emit_portability_progress(asset_->app, asset_->job_id, "packing", asset_->index,
                                asset_->total);
    }
    pieces_left_ = deflate_piece_count(size());
    crc_ = 0;
    buffer_.clear();
    offset_ = 0;
    if (asset_) sha_ = std::make_unique<digest::Sha256>();
    return {};
  }

  std::expected<std::size_t, std::string> read(char* out, std::size_t capacity) override {
    while (offset_ == buffer_.size()) {
      if (pieces_left_ == 0) return 0;
      auto piece = pipeline_.next(index_);
      if (!piece) return Unexpected(piece.error());
      if (sha_) sha_->update(piece->raw);
      crc_ = combine_crc32(crc_, piece->deflated.crc, piece->raw.size());
      buffer_ = std::move(piece->deflated.data);
      offset_ = 0;
      if (--pieces_left_ == 0 && sha_ && sha_->finish_hex() != asset_->manifest.sha256)
        return Unexpected(pipeline_.entry(index_).changed_text);
    }
    std::size_t n = std::min(capacity, buffer_.size() - offset_);
    buffer_.copy(out, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  DeflatePipeline& pipeline_;
  std::size_t index_;
  std::optional<Asset> asset_;
  std::unique_ptr<digest::Sha256> sha_;
  std::uint64_t pieces_left_ = 0;
  std::uint32_t crc_ = 0;
  std::string buffer_;
  std::size_t offset_ = 0;
};

// The archive of the manifest and project texts as written (write_manifest_text and
// write_project_file_text) and the planned assets.
// The temporary file is made, renamed onto the destination and (by the caller) removed through the
// folder it is made in, never by its path: a folder moved away while the archive is written keeps
// neither a partial file behind nor lets the archive land in whatever answers to its old path.
std::expected<void, std::string> write_project_bundle_zip(
    const HeldFolder& folder, const std::string& temp, const ProjectBundleManifest& manifest,
    const std::string& manifest_text, const std::string& project_text, PortabilityJobs& jobs,
    const std::string& job_id, AppHandle& app, const Plan& plan, const fs::path& destination,
    TaskPool& pool) {
  std::vector<PipelineEntry> entries = {{manifest_text, std::nullopt, manifest_text.size(), {}},
                                        {project_text, std::nullopt, project_text.size(), {}}};
  const std::uint64_t n = manifest.assets.size();
  for (const auto& asset : manifest.assets) {
    auto it = plan.sources.find(asset.path);
    if (it == plan.sources.end()) return Unexpected("write-failed:asset buffer missing");
    const AssetSource& source = it->second;
    entries.push_back(
        {source.bytes, source.file, asset.size,
         "unreadable-source:a media file changed while the bundle was written: " + asset.path});
  }
  // Opened before the writer, so that it is closed after the writer has gone.
  const process::UniqueFd fd(::openat(folder.fd(), temp.c_str(),
                                      O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return Unexpected("write-failed:" + system_error_text(errno));
  auto writer = ZipWriter::create(fd.get());
  if (!writer) return Unexpected(writer.error());
  DeflatePipeline pipeline(pool, std::move(entries));
  for (std::size_t e = 0; e < 2; ++e)
    if (auto r = writer->add(e == 0 ? std::string(kManifestEntry) : std::string(kProjectEntry),
                             std::make_unique<PipelineEntrySource>(pipeline, e, std::nullopt));
        !r)
      return r;
  for (std::uint64_t i = 0; i < n; ++i) {
    PipelineEntrySource::Asset asset{
        app, jobs, job_id, i + 1, std::max<std::uint64_t>(n, 1), manifest.assets[i]};
    auto entry = std::make_unique<PipelineEntrySource>(pipeline, 2 + i, asset);
    if (auto r = writer->add(manifest.assets[i].path, std::move(entry)); !r) return r;
  }
  if (auto r = writer->commit(); !r) return r;
  // The archive reaches the disk before its name replaces the destination, and the rename with
  // its folder.
  if (::fsync(fd.get()) != 0) return Unexpected("write-failed:" + system_error_text(errno));
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), destination.filename().c_str()) != 0)
    return Unexpected("write-failed:" + system_error_text(errno));
  sync_folder(folder);
  return {};
}

// A critical entry too long for inspection to read back, refused in inspection's words.
Unexpected too_long_entry(std::string_view entry) {
  return Unexpected(fmt::format("size-limit:{} exceeds its size limit", entry));
}

// Lets the storage of a large text go at once.
void release(std::string& text) {
  std::string().swap(text);
}

}  // namespace

std::string bundle_asset_extension(std::string_view mime, std::string_view reference) {
  if (!mime.empty())
    if (const MediaRow* row =
            find_media_by_type(MediaList::BundleAssetNames, mime, LetterCase::AnyAscii))
      return std::string(row->extension);
  std::string_view text = reference.substr(0, reference.find_first_of("?#"));
  std::size_t slash = text.find_last_of("/\\");
  std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || component == "..") return "bin";
  std::string_view ext = component.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxAssetExtensionChars ||
      !std::all_of(ext.begin(), ext.end(), is_ascii_alnum))
    return "bin";
  return ascii_lower(ext);
}

std::string bundle_media_type(std::string_view mime, std::string_view reference) {
  std::string text = ascii_lower(std::string(mime) + ";" + std::string(reference));
  // An image when the text holds "image/" or one of the bundle's image endings anywhere; then the
  // same for videos and audio.
  for (MediaKind kind : {MediaKind::Image, MediaKind::Video, MediaKind::Audio}) {
    std::string_view name = media_kind_name(kind);
    if (text.find(std::string(name) + "/") != std::string::npos) return std::string(name);
    for (const MediaRow& row : media_table())
      if (row.kind == kind && row.in(MediaList::BundleMediaKinds) &&
          text.find("." + std::string(row.extension)) != std::string::npos)
        return std::string(name);
  }
  return "binary";
}

std::expected<ProjectBundleSummary, std::string> collect_project_bundle(
    AppHandle& app, ProjectDb& db, PortabilityJobs& jobs, const std::string& project_id,
    const std::string& destination_path, const std::string& job_id, const PortabilityClock& now,
    std::size_t workers) {
  emit_portability_progress(app, job_id, "reading", 0, 1);
  auto loaded = load_project_record(app.paths(), db, project_id);
  if (!loaded) return Unexpected(loaded.error());
  if (!*loaded) return Unexpected("project-not-found");
  ProjectRecord stored = std::move(**loaded);
  // A stored project that its own bundle could not carry is refused before any media is read, by
  // the checks of inspection; the same reading of its texts finds their references.
  auto checked = check_bundle_record(stored, true);
  if (!checked) return Unexpected(checked.error());
  const MediaReferenceIndex& index = *checked;

  Plan plan;
  TaskPool pool(workers != 0 ? workers : bundle_asset_workers());
  const std::uint64_t refs = std::max<std::uint64_t>(index.size(), 1);
  // Files are hashed on the pool, a few ahead of the one being recorded; they are recorded in
  // the index's order, so a project over the limits fails soon after it crosses them.
  struct Pending {
    const std::string* reference;
    const std::set<std::string>* roles;
    std::expected<Resolved, std::string> resolved;
    std::future<std::expected<std::pair<std::string, std::uint64_t>, std::string>> digest;
  };
  std::deque<Pending> pending;
  auto record_next = [&]() -> std::expected<void, std::string> {
    Pending p = std::move(pending.front());
    pending.pop_front();
    if (!p.resolved) return Unexpected(p.resolved.error());
    if (p.resolved->warning) {
      plan.warnings.push_back(std::move(*p.resolved->warning));
      return {};
    }
    if (p.digest.valid()) {
      auto hashed = p.digest.get();
      if (!hashed) return Unexpected(hashed.error());
      p.resolved->sha256 = std::move(hashed->first);
      p.resolved->size = hashed->second;
    }
    return record_asset(plan, *p.reference, *p.roles, std::move(*p.resolved));
  };
  std::uint64_t i = 0;
  for (const auto& [reference, roles] : index) {
    if (auto c = check_portability_cancelled(jobs, job_id); !c) return Unexpected(c.error());
    emit_portability_progress(app, job_id, "packing", i++, refs);
    Pending p{&reference, &roles, resolve_reference(reference), {}};
    if (p.resolved && !p.resolved->warning && p.resolved->source.file)
      p.digest = pool.submit([file = *p.resolved->source.file] { return hash_file(file); });
    pending.push_back(std::move(p));
    while (pending.size() > pool.size())
      if (auto r = record_next(); !r) return Unexpected(r.error());
  }
  while (!pending.empty())
    if (auto r = record_next(); !r) return Unexpected(r.error());

  // The rewritten texts travel in the project file, which cannot be longer than inspection reads.
  auto rewritten = rewrite_project_media_references(stored, plan.rewrites, kMaxCriticalFileBytes);
  if (!rewritten) {
    if (rewritten.error().kind == RewriteRefusal::Kind::TooLarge)
      return Unexpected("invalid-project:" + rewritten.error().message);
    return too_long_entry(kProjectEntry);
  }
  release(stored.nodes_json);
  release(stored.history_json);
  stored.image_pool_json.reset();

  ProjectBundleManifest manifest;
  manifest.format = std::string(kBundleFormat);
  manifest.schema_version = kBundleSchemaVersion;
  manifest.app_version = app.context().config.version;
  auto created = now ? now() : current_time_millis();
  if (!created) return Unexpected(created.error());
  manifest.created_at = std::to_string(*created);
  manifest.project = {stored.id, stored.name, stored.node_count};
  for (auto& [path, asset] : plan.assets) manifest.assets.push_back(asset);
  if (auto c = validate_bundle_manifest(manifest); !c) return Unexpected(c.error());
  const std::string manifest_text = write_manifest_text(manifest);
  if (manifest_text.size() > kMaxCriticalFileBytes) return too_long_entry(kManifestEntry);
  const std::string project_text = write_project_file_text(*rewritten);
  rewritten.value() = ProjectRecord();
  if (project_text.size() > kMaxCriticalFileBytes) return too_long_entry(kProjectEntry);

  // Refused as the system would refuse it, before it is copied or the archive is written.
  if (auto refused = path_text_refusal(destination_path))
    return Unexpected("write-failed:" + *refused);
  fs::path destination(destination_path);
  if (destination.empty() || destination == destination.root_path() || !destination.has_filename())
    return Unexpected("write-failed:destination has no parent directory");
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Unexpected("write-failed:" + ec.message());
  auto folder = HeldFolder::open(parent);
  if (!folder) return Unexpected("write-failed:" + system_error_text(folder.error()));
  const std::string temp = "." + new_uuid_v4() + ".partial";
  // Recorded before it exists, so that a killed export's partial file goes at the next start.
  auto recorded = outside_partial_files(app.paths());
  if (!recorded) return Unexpected("write-failed:" + recorded.error());
  auto entry = recorded->record(*folder, temp);
  if (!entry) return Unexpected("write-failed:" + entry.error());
  if (auto w = write_project_bundle_zip(*folder, temp, manifest, manifest_text, project_text, jobs,
                                        job_id, app, plan, destination, pool);
      !w) {
    ::unlinkat(folder->fd(), temp.c_str(), 0);
    return Unexpected(w.error());
  }

  ProjectBundleSummary summary;
  summary.project_name = stored.name;
  summary.node_count = stored.node_count;
  summary.asset_count = manifest.assets.size();
  for (const auto& asset : manifest.assets) summary.asset_bytes += asset.size;
  summary.manifest = std::move(manifest);
  summary.warnings = std::move(plan.warnings);
  return summary;
}

}  // namespace velmora
