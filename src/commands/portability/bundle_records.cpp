#include "commands/portability/bundle_records.hpp"

#include "util/json.hpp"
#include "util/json_writing.hpp"
#include "util/record_table.hpp"

namespace velmora {
namespace {

constexpr record::Table kProject{
    "ManifestProject",
    record::required("id", &ManifestProject::id),
    record::required("name", &ManifestProject::name),
    record::required("nodeCount", &ManifestProject::node_count),
};

using Asset = ProjectBundleAsset;
constexpr record::Table kAsset{
    "ProjectBundleAsset",
    record::required("path", &Asset::path),
    record::required("sha256", &Asset::sha256),
    record::required("size", &Asset::size),
    record::required("mediaType", &Asset::media_type),
    record::required("roles", &Asset::roles),
};

using Manifest = ProjectBundleManifest;
constexpr record::Table kManifest{
    "ProjectBundleManifest",
    record::required("format", &Manifest::format),
    record::required("schemaVersion", &Manifest::schema_version),
    record::required("appVersion", &Manifest::app_version),
    record::required("createdAt", &Manifest::created_at),
    record::required("project", &Manifest::project),
    record::required("assets", &Manifest::assets),
};

using ImportMode = ProjectImportMode;
constexpr record::Table kImportMode{
    "ProjectImportMode",
    record::required("kind", &ImportMode::kind),
    record::optional("projectId", &ImportMode::project_id),
};

}  // namespace

std::expected<ManifestProject, std::string> ManifestProject::read(const Json& value) {
  return kProject.read(value);
}

Json ManifestProject::to_json() const {
  return kProject.write(*this);
}

std::expected<ProjectBundleAsset, std::string> ProjectBundleAsset::read(const Json& value) {
  return kAsset.read(value);
}

Json ProjectBundleAsset::to_json() const {
  return kAsset.write(*this);
}

std::expected<ProjectBundleManifest, std::string> ProjectBundleManifest::read(const Json& value) {
  return kManifest.read(value);
}

std::expected<ProjectImportMode, std::string> ProjectImportMode::read(const Json& value) {
  return kImportMode.read(value);
}

Json import_result_json(const ProjectBundleImportResult& r) {
  Json warnings = Json::array();
  for (const auto& w : r.warnings) warnings.push_back(warning_json(w));
  const auto& p = r.project;
  return Json{{"project", Json{{"id", p.id},
                               {"name", p.name},
                               {"createdAt", p.created_at},
                               {"updatedAt", p.updated_at},
                               {"nodeCount", p.node_count}}},
              {"warnings", std::move(warnings)}};
}

Json manifest_json(const ProjectBundleManifest& manifest) {
  return kManifest.write(manifest);
}

Json warning_json(const ProjectBundleWarning& w) {
  return Json{{"code", w.code}, {"message", w.message}, {"path", record::optional_json(w.path)}};
}

Json summary_json(const ProjectBundleSummary& s) {
  Json warnings = Json::array();
  for (const auto& w : s.warnings) warnings.push_back(warning_json(w));
  return Json{{"manifest", manifest_json(s.manifest)},
              {"projectName", s.project_name},
              {"nodeCount", s.node_count},
              {"assetCount", s.asset_count},
              {"assetBytes", s.asset_bytes},
              {"warnings", std::move(warnings)}};
}

std::string write_manifest_text(const ProjectBundleManifest& manifest) {
  return manifest_json(manifest).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string write_project_file_text(const ProjectRecord& r) {
  // Written piece by piece, as dump_json writes the value {"record": project_record_to_value(r),
  // "schemaVersion": 1}: the texts pass straight into the file, without a value holding a copy of
  // each, into storage reserved once at the file's size.
  struct Member {
    std::string_view name;
    const std::string* text;  // a text, or (when null) the integer or null in `other`
    std::string other;
  };
  const std::optional<std::string>& pool = r.image_pool_json;
  const Member members[] = {
      {"createdAt", nullptr, std::to_string(r.created_at)},
      {"edgesJson", &r.edges_json, {}},
      {"historyJson", &r.history_json, {}},
      {"id", &r.id, {}},
      {"imagePoolJson", pool ? &*pool : nullptr, "null"},
      {"name", &r.name, {}},
      {"nodeCount", nullptr, std::to_string(r.node_count)},
      {"nodesJson", &r.nodes_json, {}},
      {"updatedAt", nullptr, std::to_string(r.updated_at)},
      {"viewportJson", &r.viewport_json, {}},
  };
  constexpr std::string_view kBegin = "{\"record\":{";
  const std::string end = "},\"schemaVersion\":" + std::to_string(kProjectFileSchemaVersion) + "}";
  std::size_t size = kBegin.size() + end.size();
  for (const auto& m : members)
    size += m.name.size() + 4 + (m.text != nullptr ? json_string_size(*m.text) : m.other.size());
  std::string out;
  out.reserve(size);
  out += kBegin;
  for (const auto& m : members) {
    if (out.size() > kBegin.size()) out += ',';
    out += '"';
    out += m.name;
    out += "\":";
    if (m.text != nullptr)
      append_json_string(out, *m.text);
    else
      out += m.other;
  }
  out += end;
  return out;
}

std::expected<ProjectBundleManifest, std::string> read_manifest_text(std::string_view text) {
  JsonParseOptions options;
  options.reject_duplicate_keys = true;
  auto parsed = parse_json_text(text, options);
  if (!parsed) return std::unexpected(parsed.error().message);
  return ProjectBundleManifest::read(*parsed);
}

std::expected<ProjectRecord, std::string> project_record_from_value(const Json& value) {
  if (!value.is_object())
    return std::unexpected(record::invalid_type(value, "struct ProjectRecord"));
  return ProjectRecord::read(value);
}

}  // namespace velmora
