#include "commands/portability/bundle_records.hpp"

#include "util/json.hpp"
#include "util/record.hpp"

namespace velmora {

std::expected<ManifestProject, std::string> ManifestProject::read(const Json& value) {
  ManifestProject p;
  record::RecordReader reader(value, "ManifestProject", 3);
  reader.required("id", p.id).required("name", p.name).required("nodeCount", p.node_count);
  return reader.finish(std::move(p));
}

std::expected<ProjectBundleAsset, std::string> ProjectBundleAsset::read(const Json& value) {
  ProjectBundleAsset a;
  record::RecordReader reader(value, "ProjectBundleAsset", 5);
  reader.required("path", a.path)
      .required("sha256", a.sha256)
      .required("size", a.size)
      .required("mediaType", a.media_type)
      .required("roles", a.roles);
  return reader.finish(std::move(a));
}

std::expected<ProjectBundleManifest, std::string> ProjectBundleManifest::read(const Json& value) {
  ProjectBundleManifest m;
  record::RecordReader reader(value, "ProjectBundleManifest", 6);
  reader.required("format", m.format)
      .required("schemaVersion", m.schema_version)
      .required("appVersion", m.app_version)
      .required("createdAt", m.created_at)
      .required("project", m.project)
      .required("assets", m.assets);
  return reader.finish(std::move(m));
}

std::expected<ProjectImportMode, std::string> ProjectImportMode::read(const Json& value) {
  ProjectImportMode m;
  record::RecordReader reader(value, "ProjectImportMode", 2);
  reader.required("kind", m.kind).optional("projectId", m.project_id);
  return reader.finish(std::move(m));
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

Json manifest_json(const ProjectBundleManifest& m) {
  Json assets = Json::array();
  for (const auto& a : m.assets) {
    Json roles = Json::array();
    for (const auto& role : a.roles) roles.push_back(role);
    assets.push_back(Json{{"path", a.path},
                          {"sha256", a.sha256},
                          {"size", a.size},
                          {"mediaType", a.media_type},
                          {"roles", std::move(roles)}});
  }
  return Json{
      {"format", m.format},
      {"schemaVersion", m.schema_version},
      {"appVersion", m.app_version},
      {"createdAt", m.created_at},
      {"project",
       Json{{"id", m.project.id}, {"name", m.project.name}, {"nodeCount", m.project.node_count}}},
      {"assets", std::move(assets)}};
}

Json warning_json(const ProjectBundleWarning& w) {
  return Json{
      {"code", w.code}, {"message", w.message}, {"path", w.path ? Json(*w.path) : Json(nullptr)}};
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

std::string write_project_file_text(const ProjectRecord& record) {
  Json file = Json::object();
  file["record"] = project_record_to_value(record);
  file["schemaVersion"] = kProjectFileSchemaVersion;
  return dump_json(file);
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
