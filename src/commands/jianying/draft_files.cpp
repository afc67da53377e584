#include "commands/jianying/draft_files.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/partial_files.hpp"
#include "platform/process/process_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/path_limit.hpp"
#include "util/utf8.hpp"

namespace velmora {

std::vector<std::filesystem::path> jianying_draft_root_candidates() {
  std::vector<std::filesystem::path> out;
  for (const char* variable : {"LOCALAPPDATA", "APPDATA"}) {
    const char* value = std::getenv(variable);
    // An empty value would name a folder relative to wherever the program was started.
    if (value == nullptr || *value == '\0') continue;
    out.push_back(std::filesystem::path(value) / "JianyingPro" / "User Data" / "Projects" /
                  "com.lveditor.draft");
  }
  return out;
}

CommandResult detect_jianying_draft_root() {
  for (const auto& candidate : jianying_draft_root_candidates()) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec))
      return Json(utf8::decode_lossy(candidate.native()));
  }
  return Json(nullptr);
}

std::expected<void, std::string> write_draft_file_atomically(const std::filesystem::path& target,
                                                             std::string_view text,
                                                             std::string_view file_name,
                                                             const PartialFileLedger& partials) {
  if (text.size() > kMaxDraftFileBytes)
    return std::unexpected(fmt::format("{} 超过大小上限", file_name));
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      return std::unexpected(
          fmt::format("创建 {} 父目录失败：{}", file_name, process::os_error_text(ec.value())));
  }
  auto written = partials.write_atomically(target, text);
  if (!written) {
    const auto& e = written.error();
    const char* step = e.step == AtomicWriteError::Step::Write ? "写入" : "落盘";
    return std::unexpected(
        fmt::format("{} {} 失败：{}", step, file_name, process::os_error_text(e.error_number)));
  }
  return {};
}

CommandResult write_jianying_draft_files(const std::string& draft_folder_path,
                                         const std::string& draft_content_json,
                                         const std::string& draft_meta_info_json, AppHandle& app) {
  std::string_view folder_text = utf8::trim_white_space(draft_folder_path);
  if (folder_text.empty()) return fail("草稿文件夹路径为空");
  // A folder the system cannot take: the first file fails to be written into it.
  if (auto fault = path_text_fault(folder_text))
    return fail(fmt::format("写入 {} 失败：{}", kDraftContentFile, path_fault_os_text(*fault)));
  std::filesystem::path folder(folder_text);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return fail(fmt::format("草稿文件夹不存在：{}", folder_text));
  auto partials = outside_partial_files(app.paths());
  if (!partials) return fail("Failed to resolve app data dir: " + partials.error());
  for (auto [name, text] :
       {std::pair{kDraftContentFile, std::string_view(draft_content_json)},
        std::pair{kDraftMetaInfoFile, std::string_view(draft_meta_info_json)}}) {
    auto written = write_draft_file_atomically(folder / name, text, name, *partials);
    if (!written) return fail(std::move(written.error()));
  }
  return Json(nullptr);
}

}  // namespace velmora
