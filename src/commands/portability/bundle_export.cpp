#include "commands/portability/bundle_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/media_walk.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_writer.hpp"
#include "commands/project_state/project_commands.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Unexpected = std::unexpected<std::string>;

constexpr std::string_view kAssetTooLarge =
    "size-limit:project asset exceeds the single-file limit";
constexpr std::string_view kTooManyAssets = "file-limit:bundle contains too many files";
constexpr std::string_view kBundleTooLarge = "size-limit:bundle exceeds the expanded-size limit";
constexpr std::size_t kCopyChunk = 1 << 20;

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected("unreadable-source:" + system_error_text(errno));
  digest::Sha256 sha;
  std::vector<char> chunk(kCopyChunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Unexpected("unreadable-source:" + system_error_text(e));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxBundleFileBytes) {
      ::close(fd);
      return Unexpected(std::string(kAssetTooLarge));
    }
    sha.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return std::pair{sha.finish_hex(), total};
}

std::expected<Resolved, std::string> resolve_data_url(const std::string& reference) {
  std::string_view rest = std::string_view(reference).substr(5);
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return Unexpected("unreadable-source:invalid data URL");
  std::string_view header = rest.substr(0, comma);
  constexpr std::string_view kBase64 = ";base64";
  if (!header.ends_with(kBase64))
    return Unexpected("unreadable-source:only base64 data URLs are supported");
  while (header.ends_with(kBase64)) header.remove_suffix(kBase64.size());
  auto bytes = base64::decode_explained(rest.substr(comma + 1));
  if (!bytes) return Unexpected("unreadable-source:invalid base64 data URL: " + bytes.error());
  if (bytes->size() > kMaxBundleFileBytes) return Unexpected(std::string(kAssetTooLarge));
  Resolved r;
  r.mime = std::string(header);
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
    return Unexpected("unreadable-source:" + system_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return not_read;
  if (static_cast<std::uint64_t>(info.st_size) > kMaxBundleFileBytes)
    return Unexpected(std::string(kAssetTooLarge));
  auto hashed = hash_file(path);
  if (!hashed) return Unexpected(hashed.error());
  Resolved r;
  r.sha256 = std::move(hashed->first);
  r.size = hashed->second;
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

// An asset entry: the cancellation check and the progress event come when the archive starts the
// entry; the bytes are read from their source and checked once more against the planned digest.
class AssetEntrySource : public ZipEntrySource {
 public:
  AssetEntrySource(AppHandle& app, PortabilityJobs& jobs, const std::string& job_id,
                   std::uint64_t index, std::uint64_t total, const ProjectBundleAsset& asset,
                   const AssetSource* source)
      : app_(app),
        jobs_(jobs),
        job_id_(job_id),
        index_(index),
        total_(total),
        asset_(asset),
        source_(source) {}
  ~AssetEntrySource() override { close(); }

  std::uint64_t size() const override { return asset_.size; }

  std::expected<void, std::string> open() override {
    if (auto c = check_portability_cancelled(jobs_, job_id_); !c) return Unexpected(c.error());
    emit_portability_progress(app_, job_id_, "packing", index_, total_);
    if (source_ == nullptr) return Unexpected("write-failed:asset buffer missing");
    offset_ = 0;
    sha_ = std::make_unique<digest::Sha256>();
    if (source_->file) {
      fd_ = ::open(source_->file->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return Unexpected("unreadable-source:" + system_error_text(errno));
    }
    return {};
  }

  std::expected<std::size_t, std::string> read(char* out, std::size_t capacity) override {
    std::size_t n = 0;
    if (source_->file) {
      for (;;) {
        ssize_t got = ::read(fd_, out, capacity);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Unexpected("unreadable-source:" + system_error_text(errno));
        n = static_cast<std::size_t>(got);
        break;
      }
    } else {
      n = std::min<std::size_t>(capacity, source_->bytes.size() - offset_);
      source_->bytes.copy(out, n, offset_);
    }
    offset_ += n;
    if (offset_ > asset_.size) return Unexpected(changed());
    if (n == 0) {
      if (offset_ != asset_.size || sha_->finish_hex() != asset_.sha256)
        return Unexpected(changed());
      return 0;
    }
    sha_->update(std::string_view(out, n));
    return n;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string changed() const {
    return "unreadable-source:a media file changed while the bundle was written: " + asset_.path;
  }

  AppHandle& app_;
  PortabilityJobs& jobs_;
  const std::string& job_id_;
  std::uint64_t index_, total_;
  const ProjectBundleAsset& asset_;
  const AssetSource* source_;
  std::unique_ptr<digest::Sha256> sha_;
  std::uint64_t offset_ = 0;
  int fd_ = -1;
};

std::expected<void, std::string> write_project_bundle_zip(
    const fs::path& temp, const ProjectBundleManifest& manifest, const ProjectRecord& record,
    PortabilityJobs& jobs, const std::string& job_id, AppHandle& app, const Plan& plan,
    const fs::path& destination) {
  auto writer = ZipWriter::create(temp);
  if (!writer) return Unexpected(writer.error());
  if (auto r = writer->add_bytes(std::string(kManifestEntry), write_manifest_text(manifest)); !r)
    return r;
  if (auto r = writer->add_bytes(std::string(kProjectEntry), write_project_file_text(record)); !r)
    return r;
  const std::uint64_t n = manifest.assets.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& asset = manifest.assets[i];
    auto it = plan.sources.find(asset.path);
    const AssetSource* source = it == plan.sources.end() ? nullptr : &it->second;
    auto entry = std::make_unique<AssetEntrySource>(app, jobs, job_id, i + 1,
                                                    std::max<std::uint64_t>(n, 1), asset, source);
    if (auto r = writer->add(asset.path, std::move(entry)); !r) return r;
  }
  if (auto r = writer->commit(); !r) return r;
  std::error_code ec;
  fs::rename(temp, destination, ec);
  if (ec) return Unexpected("write-failed:" + ec.message());
  return {};
}

// The project file as inspection will read it, checked by inspection's own rules.
std::expected<void, std::string> check_as_bundled(const ProjectRecord& record) {
  auto file = parse_json(write_project_file_text(record));
  if (!file) return Unexpected("invalid-project:the project could not be written as JSON");
  auto checked = validate_bundle_project(*file);
  if (!checked) return Unexpected(checked.error());
  return {};
}

}  // namespace

std::string bundle_asset_extension(std::string_view mime, std::string_view reference) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kByMime = {{
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/webp", "webp"},
      {"image/gif", "gif"},
      {"video/mp4", "mp4"},
      {"video/webm", "webm"},
      {"audio/mpeg", "mp3"},
      {"audio/wav", "wav"},
      {"audio/x-wav", "wav"},
      {"audio/mp4", "m4a"},
      {"audio/ogg", "ogg"},
  }};
  if (!mime.empty()) {
    std::string lower = ascii_lower(mime);
    for (auto [type, ext] : kByMime)
      if (lower == type) return std::string(ext);
  }
  std::string_view text = reference.substr(0, reference.find_first_of("?#"));
  std::size_t slash = text.find_last_of("/\\");
  std::string_view component = slash == std::string_view::npos ? text : text.substr(slash + 1);
  std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || component == "..") return "bin";
  std::string_view ext = component.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxAssetExtension ||
      !std::all_of(ext.begin(), ext.end(), is_ascii_alnum))
    return "bin";
  return ascii_lower(ext);
}

std::string bundle_media_type(std::string_view mime, std::string_view reference) {
  std::string text = ascii_lower(std::string(mime) + ";" + std::string(reference));
  auto any = [&](std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string::npos; });
  };
  if (any({"image/", ".png", ".jpg", ".jpeg", ".webp", ".gif"})) return "image";
  if (any({"video/", ".mp4", ".mov", ".webm", ".mkv"})) return "video";
  if (any({"audio/", ".mp3", ".wav", ".m4a", ".aac", ".ogg"})) return "audio";
  return "binary";
}

std::optional<std::string> local_media_path(std::string_view reference) {
  if (reference.starts_with(kBundleReferencePrefix) || reference.starts_with("data:"))
    return std::nullopt;
  std::string_view t = utf8::trim_white_space(reference);
  bool had_prefix = false;
  if (t.starts_with("file://")) {
    t.remove_prefix(7);
    had_prefix = true;
  } else if (t.starts_with("asset://localhost/")) {
    t.remove_prefix(18);
    had_prefix = true;
  } else if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("blob:")) {
    return std::nullopt;
  }
  std::string path = percent_decode(t);
  if (!utf8::is_valid(path)) return std::nullopt;
  if (had_prefix && !path.starts_with('/')) path.insert(path.begin(), '/');
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

std::expected<ProjectBundleSummary, std::string> collect_project_bundle(
    AppHandle& app, ProjectDb& db, PortabilityJobs& jobs, const std::string& project_id,
    const std::string& destination_path, const std::string& job_id, const PortabilityClock& now) {
  emit_portability_progress(app, job_id, "reading", 0, 1);
  auto loaded = load_project_record(app.paths(), db, project_id);
  if (!loaded) return Unexpected(loaded.error());
  if (!*loaded) return Unexpected("project-not-found");
  const ProjectRecord& stored = **loaded;
  // A stored project that its own bundle could not carry is refused before any media is read.
  if (auto c = check_as_bundled(stored); !c) return Unexpected(c.error());

  Plan plan;
  MediaReferenceIndex index = collect_project_media_references(stored);
  const std::uint64_t refs = std::max<std::uint64_t>(index.size(), 1);
  std::uint64_t i = 0;
  for (const auto& [reference, roles] : index) {
    if (auto c = check_portability_cancelled(jobs, job_id); !c) return Unexpected(c.error());
    emit_portability_progress(app, job_id, "packing", i++, refs);
    auto resolved = resolve_reference(reference);
    if (!resolved) return Unexpected(resolved.error());
    if (resolved->warning) {
      plan.warnings.push_back(std::move(*resolved->warning));
      continue;
    }
    if (auto r = record_asset(plan, reference, roles, std::move(*resolved)); !r)
      return Unexpected(r.error());
  }

  auto rewritten = rewrite_project_media_references(stored, plan.rewrites);
  if (!rewritten) return Unexpected(rewritten.error());
  if (auto c = check_as_bundled(*rewritten); !c) return Unexpected(c.error());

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

  fs::path destination(destination_path);
  if (destination.empty() || destination == destination.root_path() || !destination.has_filename())
    return Unexpected("write-failed:destination has no parent directory");
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Unexpected("write-failed:" + ec.message());
  fs::path temp = parent / ("." + new_uuid_v4() + ".partial");
  if (auto w = write_project_bundle_zip(temp, manifest, *rewritten, jobs, job_id, app, plan,
                                        destination);
      !w) {
    fs::remove(temp, ec);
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
