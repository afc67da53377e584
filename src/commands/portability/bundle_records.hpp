#pragma once
// The records inside a project bundle ("manifest.json", "project.json") and the records the
// bundle commands return, with their writers and strict readers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/project_state/project_record.hpp"
#include "util/json_fwd.hpp"

namespace velmora {

inline constexpr std::string_view kBundleFormat = "velmora-project";
inline constexpr std::uint32_t kBundleSchemaVersion = 1;
inline constexpr std::uint32_t kProjectFileSchemaVersion = 1;

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kProjectEntry = "project.json";
inline constexpr std::string_view kAssetPrefix = "assets/";

struct ManifestProject {
  std::string id;
  std::string name;
  std::int64_t node_count = 0;
  static std::expected<ManifestProject, std::string> read(const Json& value);
  Json to_json() const;
};

struct ProjectBundleAsset {
  std::string path;  // "assets/<sha256>.<ext>"
  std::string sha256;
  std::uint64_t size = 0;
  std::string media_type;  // image, video, audio, binary
  std::vector<std::string> roles;
  static std::expected<ProjectBundleAsset, std::string> read(const Json& value);
  Json to_json() const;
};

struct ProjectBundleManifest {
  std::string format;
  std::uint32_t schema_version = 0;
  std::string app_version;
  std::string created_at;  // decimal milliseconds since the Unix epoch, as text
  ManifestProject project;
  std::vector<ProjectBundleAsset> assets;
  static std::expected<ProjectBundleManifest, std::string> read(const Json& value);
};

struct ProjectBundleWarning {
  std::string code;
  std::string message;
  std::optional<std::string> path;
};

struct ProjectBundleSummary {
  ProjectBundleManifest manifest;
  std::string project_name;
  std::int64_t node_count = 0;
  std::uint64_t asset_count = 0;
  std::uint64_t asset_bytes = 0;
  std::vector<ProjectBundleWarning> warnings;
};

// The import command's mode: kind "new" or "replace" (any other text is refused by the import),
// and the project to replace.
struct ProjectImportMode {
  std::string kind;
  std::optional<std::string> project_id;
  static std::expected<ProjectImportMode, std::string> read(const Json& value);
};

struct ImportedProjectSummary {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t node_count = 0;
};

struct ProjectBundleImportResult {
  ImportedProjectSummary project;
  std::vector<ProjectBundleWarning> warnings;
};

Json import_result_json(const ProjectBundleImportResult& result);

Json manifest_json(const ProjectBundleManifest& manifest);
Json warning_json(const ProjectBundleWarning& warning);
Json summary_json(const ProjectBundleSummary& summary);

// "manifest.json": two-space indentation, members in declared order, no final line break.
std::string write_manifest_text(const ProjectBundleManifest& manifest);
// "project.json": compact, {"record":{...members in byte order...},"schemaVersion":1}.
std::string write_project_file_text(const ProjectRecord& record);

// Reads "manifest.json": one document at most 128 levels deep, no member given twice, every
// listed member present with its JSON type and integer width. The error is the reader's message.
std::expected<ProjectBundleManifest, std::string> read_manifest_text(std::string_view text);

// A project record from a JSON object (the record inside "project.json"); the error is the
// reader's message naming the member.
std::expected<ProjectRecord, std::string> project_record_from_value(const Json& value);

}  // namespace velmora
