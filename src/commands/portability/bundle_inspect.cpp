/*
 * Decides whether a project bundle can be imported, working from the archive's directory inward.
 * The entry names and sizes are checked first, then the manifest, then the project file and the
 * JSON texts inside it, and last the references and assets, so each step relies on limits the
 * earlier ones have established. A broken rule ends the inspection with an error text, while an
 * asset that is undeclared or absent only adds a warning. The open reader can be returned with the
 * findings, so that a caller goes on with the archive that was inspected, or dropped once the
 * findings are taken. Assets are either streamed and hashed on several threads or merely looked
 * up.
 */
#include "commands/portability/bundle_inspect.hpp"

#include <algorithm>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "commands/portability/asset_pass.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_reader.hpp"
#include "commands/project_state/media_walk.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/path_limit.hpp"
#include "util/task_pool.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

using Unexpected = std::unexpected<std::string>;

// Gives one return value that converts to every expected type used here, whatever its success
// type. The texts written in this code mostly read "kind:detail", so the part before the first
// colon must stay stable for anyone telling failures apart.
Unexpected error(std::string text) {
  return Unexpected(std::move(text));
}

bool is_blank(std::string_view text) {
  return utf8::trim_white_space(text).empty();
}

// Both ends are included. The values are signed, so a negative time or count is refused here,
// before any cast to an unsigned type.
bool in_safe_range(std::int64_t value) {
  return value >= 0 && value <= kMaxSafeInteger;
}

// Upper case is refused because the digest is later compared as plain text, both with the file
// name in the manifest and with the hash computed from the bytes.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// No dot is allowed. The manifest check splits a file name at its first dot, so "tar.gz" arrives
// here whole and is refused, while "png" or "mp4" passes.
bool is_asset_extension(std::string_view ext) {
  return !ext.empty() && ext.size() <= kMaxAssetExtensionChars &&
         std::all_of(ext.begin(), ext.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// A folder record as zip, bsdtar and 7z write one for a folder they were given: a name ending in
// "/" that holds no bytes. Nothing reads it, so it is no undeclared content.
bool is_folder_entry(const ZipEntryInfo& entry) {
  // Both conditions are needed: a name ending in "/" that does carry bytes still has to be
  // declared.
  return entry.name.ends_with('/') && entry.size == 0;
}

}  // namespace

// Judges a path by its text alone, without touching the disk. Absolute paths, backslashes, a colon
// as second character ("C:/x") and ".." segments are refused wherever they stand. "a//b" and
// "a/./b" pass, while "./a" does not.
bool is_safe_bundle_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.size() > 1 && path[1] == ':') return false;
  bool first = true;
  std::size_t start = 0;
  // The bound is inclusive so that the text after a trailing slash is looked at too. For "a/" the
  // second round starts at 2, the size of the path, finds an empty segment and moves start to 3,
  // which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    // Skipping empty segments lets folder entries such as "a/" through, which the later check for
    // undeclared entries tolerates when they hold no bytes.
    if (segment.empty()) continue;
    if (segment == ".") {
      // The flag falls only at the first ordinary segment, so a "." is refused at the start of a
      // path and skipped further in.
      if (first) return false;
      continue;
    }
    first = false;
    if (segment == "..") return false;
  }
  return true;
}

// Uses just the entry count and each entry's name and size; no content is read. It has to run
// before any entry is read by name, because the later steps count on unique names and bounded
// sizes.
BundleCheck validate_bundle_zip_entries(const ZipReader& archive) {
  std::uint64_t count = archive.entry_count();
  // Tested before the loop, so an oversized directory is turned down without being walked.
  if (count > kMaxBundleEntries) return error("file-limit:bundle contains too many files");
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.entry(i);
    if (!entry) return error("invalid-zip:" + entry.error());
    if (!is_safe_bundle_path(entry->name))
      return error("unsafe-path:unsafe ZIP entry " + entry->name);
    // Names must be unique, since the later steps look an entry up by name and expect a single
    // answer.
    if (!seen.insert(entry->name).second) return error("invalid-zip:duplicate ZIP entry");
    if (entry->size > kMaxBundleFileBytes)
      return error("size-limit:ZIP entry exceeds the single-file limit");
    total += entry->size;  // each term is at most 1 GiB and there are at most 10,000
    // Tested after each addition, so the walk ends at the entry that crosses the limit. These are
    // the sizes the directory states; the reading functions below guard against entries that turn
    // out longer.
    if (total > kMaxBundleTotalBytes)
      return error("size-limit:bundle exceeds the expanded-size limit");
  }
  return {};
}

// Checks the manifest against itself, not against the archive or the project. Format and schema
// version come first, so a bundle from a newer application is reported as such and not as one with
// incomplete metadata.
BundleCheck validate_bundle_manifest(const ProjectBundleManifest& m) {
  if (m.format != kBundleFormat) return error("invalid-format:not an Velmora project bundle");
  if (m.schema_version > kBundleSchemaVersion)
    return error("future-schema:bundle was created by a newer application version");
  if (m.schema_version == 0)
    return error("unsupported-schema:project bundle schema is unsupported");
  if (is_blank(m.app_version) || is_blank(m.created_at) || is_blank(m.project.id) ||
      !in_safe_range(m.project.node_count))
    return error("invalid-manifest:manifest metadata is incomplete");
  if (m.assets.size() > kMaxBundleAssets) return error("file-limit:bundle contains too many files");
  std::uint64_t total = 0;
  // Holds views into the manifest's own strings, which stay valid because the manifest is not
  // changed during the check.
  std::unordered_set<std::string_view> paths;
  for (const auto& asset : m.assets) {
    std::string_view path = asset.path;
    if (!is_safe_bundle_path(path) || !path.starts_with(kAssetPrefix))
      return error("unsafe-path:manifest contains an unsafe asset path");
    if (asset.size > kMaxBundleFileBytes)
      return error("size-limit:asset exceeds the single-file limit");
    total += asset.size;  // at most 9,998 terms of at most 1 GiB
    if (total > kMaxBundleTotalBytes)
      return error("size-limit:bundle exceeds the expanded-size limit");
    if (!is_lower_hex_digest(asset.sha256))
      return error("invalid-manifest:asset checksum is invalid");
    // What follows the prefix must be exactly the digest, a dot and the extension. For a 64-digit
    // digest and "png" the dot is found at 64, the first 64 characters must equal sha256, and
    // "png" remains. A subfolder fails, because its name would become part of the text before the
    // dot.
    std::string_view file = path.substr(kAssetPrefix.size());
    std::size_t dot = file.find('.');
    if (dot == std::string_view::npos)
      return error("invalid-manifest:asset path must include an extension");
    if (file.substr(0, dot) != asset.sha256 || !is_asset_extension(file.substr(dot + 1)))
      return error("invalid-manifest:asset path must use its SHA-256 content hash");
    const auto& type = asset.media_type;
    if (type != "image" && type != "video" && type != "audio" && type != "binary")
      return error("invalid-manifest:asset media type is invalid");
    // A fresh set for each asset: two assets may share a role, but one asset may not list the same
    // role twice or an empty one. An asset without roles passes.
    std::unordered_set<std::string_view> roles;
    for (const auto& role : asset.roles)
      if (role.empty() || !roles.insert(role).second)
        return error("invalid-manifest:asset roles are invalid");
    // The whole path is compared, so the same digest may appear twice with different extensions,
    // but not twice with the same one.
    if (!paths.insert(path).second) return error("invalid-manifest:duplicate asset path");
  }
  return {};
}

// Looks in one direction only: everything in the archive must be declared. A declared asset that
// the archive lacks is no error here; open_inspected_bundle turns it into a warning.
BundleCheck check_bundle_entries_declared(const ZipReader& archive,
                                          const std::vector<ProjectBundleAsset>& assets) {
  // The manifest and the project file are not listed among the assets, so they are allowed by
  // name. The other views point into the assets, which must outlive the set.
  std::unordered_set<std::string_view> allowed{kManifestEntry, kProjectEntry};
  for (const auto& asset : assets) allowed.insert(asset.path);
  for (std::uint64_t i = 0, n = archive.entry_count(); i < n; ++i) {
    auto entry = archive.entry(i);
    if (!entry) return error("invalid-zip:" + entry.error());
    if (!allowed.contains(entry->name) && !is_folder_entry(*entry))
      return error("undeclared-entry:" + entry->name);
  }
  return {};
}

// Has three outcomes: an error, an empty optional when the archive has no such entry, or the
// bytes. An empty entry therefore gives an empty string, which is not the same as an absent one.
std::expected<std::optional<std::string>, std::string> read_bundle_zip_entry(
    const ZipReader& archive, std::string_view name, std::uint64_t limit,
    const std::function<bool()>& stop) {
  auto index = archive.locate(name);
  if (!index) return error("invalid-zip:" + index.error());
  // Absence is left to the caller to judge, which reports the manifest and the project file as
  // critical.
  if (!*index) return std::optional<std::string>{};
  auto entry = archive.entry(**index);
  if (!entry) return error("invalid-zip:" + entry.error());
  std::string too_large = fmt::format("size-limit:{} exceeds its size limit", name);
  // The stated size is tested first, so an entry that admits to being too large is never unpacked.
  if (entry->size > limit) return error(too_large);
  // One byte past the limit tells a lying size field from an entry that fits.
  auto bytes = archive.read(**index, limit + 1, stop);
  // A read that was stopped fails like any other, so stop is asked again to tell a cancellation
  // from damage. It must therefore keep answering true once it has done so.
  if (!bytes && stop && stop()) return error(std::string(kPortabilityCancelled));
  if (!bytes) return error(fmt::format("read-failed:failed to read {}: {}", name, bytes.error()));
  if (bytes->size() > limit) return error(too_large);
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// The index of a declared asset's entry, looked up in the archive's directory with the checks that
// come before any of its bytes are read; nothing when the archive has no such entry.
std::expected<std::optional<std::uint64_t>, std::string> locate_bundle_asset(
    const ZipReader& archive, const ProjectBundleAsset& asset) {
  auto index = archive.locate(asset.path);
  if (!index) return error("invalid-zip:" + index.error());
  if (!*index) return std::optional<std::uint64_t>{};
  auto entry = archive.entry(**index);
  if (!entry) return error("invalid-zip:" + entry.error());
  // Compares with the general limit, not with the asset's declared size. A difference from the
  // declared size comes to light when the bytes are streamed.
  if (entry->size > kMaxBundleFileBytes)
    return error(fmt::format("size-limit:{} exceeds its size limit", asset.path));
  return *index;
}

}  // namespace

// Hashes the bytes while passing them on, so an asset needs one read and is not held in memory
// whole. The sink receives data before the verdict is known, so a caller must discard what it
// stored when this returns an error. An empty sink only verifies, and false means that the archive
// has no such entry.
std::expected<bool, std::string> stream_checked_bundle_asset(
    const ZipReader& archive, const ProjectBundleAsset& asset,
    const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
  const std::string& name = asset.path;
  auto index = locate_bundle_asset(archive, asset);
  if (!index) return Unexpected(std::move(index.error()));
  if (!*index) return false;
  std::string too_large = fmt::format("size-limit:{} exceeds its size limit", name);
  // One byte past the declared size tells a lying size field from an entry that fits.
  const std::uint64_t cap = std::min(asset.size, kMaxBundleFileBytes) + 1;
  digest::Sha256 sha;
  std::optional<std::string> sink_failure;
  // The callback returns nothing and so cannot end the stream. After a sink failure the remaining
  // chunks are still hashed but no longer handed on, and the first failure text is kept.
  auto passed = archive.stream(**index, cap, [&](std::string_view bytes) {
    sha.update(bytes);
    if (sink && !sink_failure)
      if (auto r = sink(bytes); !r) sink_failure = std::move(r.error());
  });
  // A read failure is reported ahead of a sink failure, when both occurred.
  if (!passed) return error(fmt::format("read-failed:failed to read {}: {}", name, passed.error()));
  if (sink_failure) return error(std::move(*sink_failure));
  // Can hold only when the declared size is itself at or above the limit, because otherwise the
  // cap stays within the limit.
  if (*passed > kMaxBundleFileBytes) return error(too_large);
  // With a declared size of 10 the cap is 11, so an entry of 50 bytes shows up as 11 passed and is
  // refused. A shorter entry fails on the count too, and one of the right length is decided by its
  // digest.
  if (*passed != asset.size || sha.finish_hex() != asset.sha256)
    return error("checksum-mismatch:" + name);
  return true;
}

// Gives each worker in the verifying pass a reader of its own, so threads need not share one.
std::expected<ZipReader, std::string> another_bundle_reader(const ZipReader& archive) {
  auto other = archive.another();
  if (!other) return error("read-failed:" + other.error().message);
  return std::move(*other);
}

std::size_t bundle_asset_workers() {
  return core_count();
}

// Checks the record's plain fields, then each JSON text in turn, and returns the references
// gathered on the way. One reader serves all the texts, so its budget and its index span the whole
// record. The index is handed out only after every text has passed.
std::expected<MediaReferenceIndex, std::string> check_bundle_record(
    const ProjectRecord& r, bool roles, const std::function<bool()>& stop) {
  if (is_blank(r.id) || !in_safe_range(r.created_at) || !in_safe_range(r.updated_at) ||
      !in_safe_range(r.node_count))
    return error("invalid-project:project metadata is invalid");

  using Type = JsonTextFacts::Type;
  // The budget is sized from the three texts that are read under a kind of their own. Edges and
  // viewport are read as plain text and do not enlarge it.
  const std::size_t texts = r.nodes_json.size() + r.history_json.size() +
                            (r.image_pool_json ? r.image_pool_json->size() : 0);
  ProjectTextReader reader(roles, json_value_budget(texts), stop);
  // Turns the reader's two kinds of failure into error texts: stopped, or too large in memory.
  // Malformed JSON is not among them; it comes back as Type::Invalid, so each caller below can
  // name the text concerned.
  auto read = [&](std::string_view text, ProjectText kind,
                  std::span<const std::string_view> watch = {})
      -> std::expected<JsonTextFacts, std::string> {
    auto facts = reader.read(text, kind, watch);
    if (facts) return std::move(*facts);
    if (facts.error() == ProjectTextReader::Fault::Stopped)
      return error(std::string(kPortabilityCancelled));
    return error(
        fmt::format("invalid-project:values larger than {} bytes in memory", reader.max_bytes()));
  };
  // Whether a watched member is present with a value of the type; or absent, or of the type.
  auto is = [](const JsonTextFacts& facts, std::string_view name, Type type) {
    auto it = facts.members.find(name);
    return it != facts.members.end() && it->second.type == type;
  };
  // Absent passes, but present with another type does not: "past": null is refused where an array
  // is wanted.
  auto absent_or = [&](const JsonTextFacts& facts, std::string_view name, Type type) {
    return !facts.members.contains(name) || is(facts, name, type);
  };

  // The pool is optional, and a record without one skips these checks.
  if (r.image_pool_json) {
    auto pool = read(*r.image_pool_json, ProjectText::ImagePool);
    if (!pool) return Unexpected(pool.error());
    if (pool->type == Type::Invalid) return error("invalid-project:imagePoolJson is invalid");
    if (pool->type != Type::Array || !pool->only_strings)
      return error("invalid-project:imagePoolJson must be a string array");
  }
  auto nodes = read(r.nodes_json, ProjectText::Nodes);
  if (!nodes) return Unexpected(nodes.error());
  if (nodes->type == Type::Invalid) return error("invalid-project:nodesJson is not valid JSON");
  if (nodes->type != Type::Array) return error("invalid-project:nodesJson must be an array");
  // The cast is sound because the range check above has refused negative counts; -1 would
  // otherwise become a huge unsigned number.
  if (nodes->elements != static_cast<std::uint64_t>(r.node_count))
    return error("summary-mismatch:project node count does not match nodesJson");
  auto edges = read(r.edges_json, ProjectText::Plain);
  if (!edges) return Unexpected(edges.error());
  if (edges->type == Type::Invalid) return error("invalid-project:edgesJson is not valid JSON");
  if (edges->type != Type::Array) return error("invalid-project:edgesJson must be an array");
  static constexpr std::string_view kViewport[] = {"x", "y", "zoom"};
  // All three members are required. The offsets may be negative, but zoom must be above zero: x 0,
  // y -40, zoom 1 passes, and zoom 0 does not.
  auto viewport = read(r.viewport_json, ProjectText::Plain, kViewport);
  if (!viewport) return Unexpected(viewport.error());
  if (viewport->type == Type::Invalid)
    return error("invalid-project:viewportJson is not valid JSON");
  if (viewport->type != Type::Object)
    return error("invalid-project:viewportJson must be an object");
  // The reader refuses a number that overflows, so every number is finite.
  if (!is(*viewport, "x", Type::Number) || !is(*viewport, "y", Type::Number) ||
      !is(*viewport, "zoom", Type::Number) || !(viewport->members.find("zoom")->second.number > 0))
    return error("invalid-project:viewportJson is invalid");
  static constexpr std::string_view kHistory[] = {"past", "future"};
  auto history = read(r.history_json, ProjectText::History, kHistory);
  if (!history) return Unexpected(history.error());
  if (history->type == Type::Invalid) return error("invalid-project:historyJson is not valid JSON");
  if (history->type != Type::Object) return error("invalid-project:historyJson must be an object");
  // An object with neither list is a valid history, so "{}" passes.
  if (!absent_or(*history, "past", Type::Array))
    return error("invalid-project:historyJson.past must be an array");
  if (!absent_or(*history, "future", Type::Array))
    return error("invalid-project:historyJson.future must be an array");
  return reader.take();
}

// Picks the record out of the parsed project file according to its schema version, converts it,
// and has check_bundle_record examine it. Record and references are returned together, since both
// come from the same texts.
std::expected<CheckedProject, std::string> validate_bundle_project(
    const Json& file, const std::function<bool()>& stop) {
  // Stays null unless the file is an object with a non-negative integer version. A version written
  // as "1" or 1.5 thus counts as missing, and so does a file that is an array.
  const Json* version = nullptr;
  if (file.is_object()) {
    auto it = file.find("schemaVersion");
    if (it != file.end() &&
        (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      version = &*it;
  }
  if (version == nullptr) return error("invalid-project:project schema version is missing");
  std::uint64_t schema = version->get<std::uint64_t>();
  if (schema > kProjectFileSchemaVersion)
    return error("future-schema:project data uses a newer schema version");
  // The record's member name depends on the version: schema 1 keeps it under "record", otherwise
  // "project" is looked up. The version test above guarantees that the file is an object here.
  auto member = file.find(schema == 1 ? "record" : "project");
  if (member == file.end()) return error("unsupported-schema:project data schema is unsupported");
  auto read = project_record_from_value(*member);
  if (!read) return error("invalid-project:" + read.error());
  auto references = check_bundle_record(*read, false, stop);
  if (!references) return Unexpected(references.error());
  return CheckedProject{std::move(*read), std::move(*references)};
}

// Runs the whole inspection and returns the reader still open beside the result. With
// AssetBytes::Verify every asset present is read and hashed; otherwise only presence and stated
// size are checked, and whoever streams the bytes later has to verify them.
std::expected<OpenedBundle, std::string> open_inspected_bundle(
    AppHandle& app, PortabilityJobs& jobs, const std::string& path, const std::string& job_id,
    AssetBytes asset_bytes, std::size_t workers) {
  if (auto c = check_portability_cancelled(jobs, job_id); !c) return Unexpected(c.error());
  if (auto refused = path_text_refusal(path)) return error("read-failed:" + *refused);
  auto opened = ZipReader::open(path);
  // Separates a file that could not be read from one that was read but is no usable ZIP.
  if (!opened)
    return error((opened.error().kind == ZipOpenError::Kind::Io ? "read-failed:" : "invalid-zip:") +
                 opened.error().message);
  // Refers to the reader inside opened, which is moved out by the final return, so nothing may use
  // this name after that.
  const ZipReader& archive = *opened;
  if (auto c = validate_bundle_zip_entries(archive); !c) return Unexpected(c.error());

  auto manifest_bytes = read_bundle_zip_entry(archive, kManifestEntry, kMaxCriticalFileBytes);
  if (!manifest_bytes) return Unexpected(manifest_bytes.error());
  if (!*manifest_bytes) return error("missing-critical-file:manifest.json");
  auto manifest = read_manifest_text(**manifest_bytes);
  if (!manifest) return error("invalid-manifest:" + manifest.error());
  if (auto c = validate_bundle_manifest(*manifest); !c) return Unexpected(c.error());
  // Comes after the manifest check, so only asset paths already accepted there can excuse an
  // entry.
  if (auto c = check_bundle_entries_declared(archive, manifest->assets); !c)
    return Unexpected(c.error());

  // A cancellation reaches the reading and the parses of the project file and of the texts
  // inside it.
  std::function<bool()> stop = [&jobs, &job_id] { return jobs.is_cancelled(job_id); };
  auto project_bytes = read_bundle_zip_entry(archive, kProjectEntry, kMaxCriticalFileBytes, stop);
  if (!project_bytes) return Unexpected(project_bytes.error());
  if (!*project_bytes) return error("missing-critical-file:project.json");
  auto project_file = parse_json_text(**project_bytes, {.stop = stop});
  // Singled out so that a cancelled parse is not reported as a damaged project.
  if (!project_file && project_file.error().fault == JsonParseFault::Stopped)
    return error(std::string(kPortabilityCancelled));
  if (!project_file) return error("invalid-project:" + project_file.error().message);
  std::string().swap(**project_bytes);  // the text is read: its bytes go before the inner parses
  auto checked = validate_bundle_project(*project_file, stop);
  if (!checked) return Unexpected(checked.error());
  *project_file = Json();  // the record holds what is needed of it
  // Refers into checked, whose record is moved into the result below; the comparison must stay
  // before that move.
  const ProjectRecord& record = checked->record;
  // The project's count has already been matched with its nodes, so equality here ties the
  // manifest's count to the actual nodes as well. A manifest saying 12 for a project of 11 nodes
  // is refused.
  if (manifest->project.id != record.id || manifest->project.name != record.name ||
      manifest->project.node_count != record.node_count)
    return error("summary-mismatch:manifest and project summary do not match");

  InspectedBundle out{
      std::move(*manifest), std::move(checked->record), {}, std::move(checked->references)};
  // Filled from the result and not from the manifest read earlier, whose contents have been moved
  // away. The views stay valid while the asset list is unchanged.
  std::unordered_set<std::string_view> declared;
  for (const auto& asset : out.manifest.assets) declared.insert(asset.path);
  for (const auto& [reference, roles] : out.references) {
    std::string_view text = reference;
    // References of other kinds are passed over here and stay in the index.
    if (!text.starts_with(kBundleReferencePrefix)) continue;
    std::string rest(text.substr(kBundleReferencePrefix.size()));
    // A reference that leaves the asset folder, such as one whose remainder is "../x", ends the
    // inspection. One that is well formed but undeclared only earns a warning.
    if (!is_safe_bundle_path(rest) || !rest.starts_with(kAssetPrefix))
      return error("unsafe-path:project contains an unsafe bundle reference " + rest);
    // The index holds each text once, so each undeclared reference is reported once.
    if (!declared.contains(rest))
      out.warnings.push_back(
          {"missing-asset", "Project references an undeclared asset: " + rest, rest});
  }

  const std::uint64_t n = out.manifest.assets.size();
  const auto& assets = out.manifest.assets;
  // One char per asset, not vector<bool>: workers write different elements at the same time, and
  // packed bits sharing a byte would make those writes a data race.
  std::vector<char> present(n, 1);
  // Shared by both ways of checking, so cancellation and progress behave alike. Progress counts
  // from zero: with four assets it runs from 0 of 4 to 3 of 4. The total is kept at 1 or more.
  auto before = [&](std::size_t i) -> AssetStep {
    if (auto c = check_portability_cancelled(jobs, job_id); !c) return std::unexpected(c.error());
    emit_portability_progress(app, job_id, "validating", i, std::max<std::uint64_t>(n, 1));
    return {};
  };
  if (asset_bytes == AssetBytes::Verify) {
    auto reader = [&] { return another_bundle_reader(archive); };
    // Uses the worker's own reader, never the shared archive. An absent asset is recorded and not
    // returned as an error, so the pass goes on; a wrong size or digest does stop it.
    auto verify = [&](ZipReader& mine, std::size_t i) -> AssetStep {
      auto found = stream_checked_bundle_asset(mine, assets[i]);
      if (!found) return std::unexpected(found.error());
      present[i] = *found;
      return {};
    };
    if (auto pass = run_asset_pass<ZipReader>(app.executor(), workers, n, before, reader, verify);
        !pass)
      return Unexpected(pass.error());
  } else {
    // Directory lookups only: nothing to spread over threads.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto ready = before(i); !ready) return Unexpected(ready.error());
      auto index = locate_bundle_asset(archive, assets[i]);
      if (!index) return Unexpected(index.error());
      present[i] = index->has_value();
    }
  }
  // Done after the pass and in manifest order, so the order of the warnings does not depend on
  // which thread finished first.
  for (std::uint64_t i = 0; i < n; ++i)
    if (!present[i])
      out.warnings.push_back(
          {"missing-asset", "Missing non-critical asset: " + assets[i].path, assets[i].path});
  return OpenedBundle{std::move(*opened), std::move(out)};
}

// Verifies every asset and keeps only the findings. The reader stays behind in opened and is
// released on return, so a later import has to open the bundle again.
std::expected<InspectedBundle, std::string> inspect_project_bundle_archive(
    AppHandle& app, PortabilityJobs& jobs, const std::string& path, const std::string& job_id,
    std::size_t workers) {
  auto opened = open_inspected_bundle(app, jobs, path, job_id, AssetBytes::Verify, workers);
  if (!opened) return Unexpected(opened.error());
  return std::move(opened->inspected);
}

// Count and bytes come from the manifest's declarations, including assets the archive lacks. Two
// assets declared as 300 and 200 bytes give 2 and 500 even if one is absent; the warnings tell of
// the gap.
ProjectBundleSummary summarize_inspected_bundle(const InspectedBundle& inspected) {
  ProjectBundleSummary s;
  s.manifest = inspected.manifest;
  s.project_name = inspected.record.name;
  s.node_count = inspected.record.node_count;
  s.asset_count = inspected.manifest.assets.size();
  for (const auto& asset : inspected.manifest.assets) s.asset_bytes += asset.size;
  s.warnings = inspected.warnings;
  return s;
}

}  // namespace velmora
