#include "commands/jianying/draft_prepare.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "commands/jianying/draft_folder.hpp"
#include "commands/jianying/material_saving.hpp"
#include "commands/jianying/media_probe.hpp"
#include "platform/process/process_tree.hpp"
#include "util/json.hpp"
#include "util/path_limit.hpp"
#include "util/record_table.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

void emit_progress(AppHandle& app, const std::string& job_id, std::uint64_t completed,
                   std::uint64_t total, const std::string& current_name) {
  Json payload = Json::object();
  payload["jobId"] = job_id;
  payload["completed"] = completed;
  payload["total"] = total;
  payload["currentName"] = current_name;
  try {
    app.emit(kJianyingProgressEvent, payload);
  } catch (...) {
    // A page that cannot be reached does not stop the preparation.
  }
}

}  // namespace

std::expected<JianyingMaterialRequest, std::string> JianyingMaterialRequest::read(
    const Json& value) {
  using Request = JianyingMaterialRequest;
  static constexpr record::Table kRequest{
      "JianyingMaterialRequest",
      record::required("sourceId", &Request::source_id),
      record::required("kind", &Request::kind),
      record::required("source", &Request::source),
      record::required("fileNameStem", &Request::file_name_stem),
  };
  return kRequest.read(value);
}

CommandResult prepare_jianying_draft(const std::string& draft_root_dir,
                                     const std::string& draft_name, const std::string& job_id,
                                     std::vector<JianyingMaterialRequest> materials,
                                     AppHandle& app) {
  std::string_view root_text = utf8::trim_white_space(draft_root_dir);
  if (root_text.empty()) return fail("剪映草稿目录未配置，请先在设置中配置");
  // A root the system cannot take is no folder to create the draft in; one holding a NUL byte
  // would name another folder.
  if (auto fault = path_text_fault(root_text))
    return fail("创建草稿文件夹失败：" + path_fault_os_text(*fault));
  const std::filesystem::path root(root_text);
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec))
    return fail(fmt::format("剪映草稿目录不存在：{}", root_text));
  if (materials.empty()) return fail("没有可导出的素材");

  auto folder = unique_draft_folder_path(root, sanitize_draft_folder_name(draft_name));
  if (!folder) return fail("创建草稿文件夹失败：" + folder.error());
  const std::filesystem::path materials_dir = *folder / kMaterialsFolder;
  if (::mkdir(materials_dir.c_str(), 0755) != 0)
    return fail("创建草稿文件夹失败：" + process::os_error_text(errno));

  Json prepared = Json::array();
  const std::uint64_t total = materials.size();
  std::uint64_t completed = 0;
  for (const auto& material : materials) {
    auto saved = save_draft_material(material, materials_dir, app);
    if (!saved)
      return fail(fmt::format("素材「{}」落盘失败：{}", material.file_name_stem, saved.error()));
    MediaProbe probe = probe_material_media(*saved);
    Json entry = Json::object();
    entry["sourceId"] = material.source_id;
    entry["absolutePath"] = *saved;
    entry["width"] = record::optional_json(probe.width);
    entry["height"] = record::optional_json(probe.height);
    entry["durationMicros"] = record::optional_json(probe.duration_micros);
    prepared.push_back(std::move(entry));
    emit_progress(app, job_id, ++completed, total, material.file_name_stem);
  }

  Json result = Json::object();
  result["draftFolderPath"] = utf8::decode_lossy(folder->native());
  result["draftFolderName"] = utf8::decode_lossy(folder->filename().native());
  result["materials"] = std::move(prepared);
  return result;
}

}  // namespace velmora
