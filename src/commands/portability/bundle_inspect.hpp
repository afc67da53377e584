#pragma once
// The checks every bundle passes before anything in it is used, and the inspection that runs them.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/portability/bundle_records.hpp"
#include "commands/portability/limits.hpp"
#include "commands/portability/zip_reader.hpp"
#include "commands/project_state/media_walk.hpp"
#include "commands/project_state/project_record.hpp"
#include "util/json_fwd.hpp"

namespace velmora {

class AppHandle;
class PortabilityJobs;

using BundleCheck = std::expected<void, std::string>;

struct InspectedBundle {
  ProjectBundleManifest manifest;
  ProjectRecord record;
  std::vector<ProjectBundleWarning> warnings;
  MediaReferenceIndex references;  // the record's reference texts, without their roles
};

// A project record from a project file, checked, with the references of its texts.
struct CheckedProject {
  ProjectRecord record;
  MediaReferenceIndex references;
};

bool is_safe_bundle_path(std::string_view path);

BundleCheck validate_bundle_zip_entries(const ZipReader& archive);
BundleCheck validate_bundle_manifest(const ProjectBundleManifest& manifest);
BundleCheck check_bundle_entries_declared(const ZipReader& archive,
                                          const std::vector<ProjectBundleAsset>& assets);
// The entry's bytes (at most `limit`), nothing when the archive has no such entry, or the error.
// A true answer of `stop` (when given) while it inflates fails with "portability-cancelled".
std::expected<std::optional<std::string>, std::string> read_bundle_zip_entry(
    const ZipReader& archive, std::string_view name, std::uint64_t limit,
    const std::function<bool()>& stop = {});
// The checks of a project record from its metadata on: its texts, each read once as a stream of
// events (never built into a value), which also gives their references, with their roles when
// `roles`. What the references take may be the texts' size and kMaxJsonValueExtraBytes; more
// fails with "invalid-project:values larger than <n> bytes in memory". `stop` (when given) is
// asked while the texts are read; true fails the check with "portability-cancelled".
std::expected<MediaReferenceIndex, std::string> check_bundle_record(
    const ProjectRecord& record, bool roles, const std::function<bool()>& stop = {});
// The whole check of a project file's value: its schema, its record, and check_bundle_record
// (references without roles).
std::expected<CheckedProject, std::string> validate_bundle_project(
    const Json& project_file, const std::function<bool()>& stop = {});

// Streams one declared asset out of the archive without holding it: at most its declared size
// plus one byte are inflated, each piece goes to `sink` (when given) and into the digest, and the
// length and digest are compared with the manifest's. False when the archive has no such entry;
// the error is the same text read_bundle_zip_entry or the checksum comparison gives.
std::expected<bool, std::string> stream_checked_bundle_asset(
    const ZipReader& archive, const ProjectBundleAsset& asset,
    const std::function<std::expected<void, std::string>(std::string_view)>& sink = {});

// A reader of the same opened bundle for one more thread ("read-failed:" + cause).
std::expected<ZipReader, std::string> another_bundle_reader(const ZipReader& archive);

// The threads a bundle job uses for its assets: one per core.
std::size_t bundle_asset_workers();

// What the asset pass of an inspection does with each declared asset.
enum class AssetBytes {
  Verify,  // reads it and compares its length and digest with the manifest's
  // only looks it up in the archive's directory: the caller reads it once, through
  // stream_checked_bundle_asset, when it uses it
  LeftToCaller,
};

// An inspection together with the archive it checked, still open, so that what follows reads the
// same file without opening or checking it again.
struct OpenedBundle {
  ZipReader archive;
  InspectedBundle inspected;
};

std::expected<OpenedBundle, std::string> open_inspected_bundle(
    AppHandle& app, PortabilityJobs& jobs, const std::string& path, const std::string& job_id,
    AssetBytes assets, std::size_t workers = bundle_asset_workers());
// The whole inspection, every asset verified; the archive is closed when it returns.
std::expected<InspectedBundle, std::string> inspect_project_bundle_archive(
    AppHandle& app, PortabilityJobs& jobs, const std::string& path, const std::string& job_id,
    std::size_t workers = bundle_asset_workers());
ProjectBundleSummary summarize_inspected_bundle(const InspectedBundle& inspected);

}  // namespace velmora
