#include "commands/jianying/draft_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "commands/image/media/file_names.hpp"
#include "platform/process/process_tree.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

// Creates `path` as a new folder; EEXIST when anything is already there (a dangling link too).
std::expected<void, int> make_new_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

std::string sanitize_draft_folder_name(std::string_view draft_name) {
  std::string replaced;
  replaced.reserve(draft_name.size());
  for (std::size_t pos = 0; pos < draft_name.size();) {
    char32_t c = utf8::next_code_point(draft_name, pos);
    utf8::append_code_point(replaced, media::is_forbidden_in_file_name(c) ? U' ' : c);
  }
  std::string_view name = utf8::trim_white_space(replaced);
  name = utf8::trim_if(name, [](char32_t c) { return c == U'.'; });
  if (name.empty()) return std::string(kDefaultDraftName);
  return std::string(utf8::take_code_points(name, kMaxDraftNameChars));
}

std::expected<std::filesystem::path, std::string> unique_draft_folder_path(
    const std::filesystem::path& root, std::string_view name) {
  auto attempt = [&](const std::string& folder_name)
      -> std::expected<std::optional<std::filesystem::path>, std::string> {
    std::filesystem::path path = root / folder_name;
    auto made = make_new_folder(path);
    if (made) return path;
    if (made.error() == EEXIST) return std::nullopt;
    return std::unexpected(process::os_error_text(made.error()));
  };
  auto first = attempt(std::string(name));
  if (!first) return std::unexpected(first.error());
  if (*first) return **first;
  for (int n = 2; n <= kMaxNumberedDraftFolders; ++n) {
    auto made = attempt(fmt::format("{} ({})", name, n));
    if (!made) return std::unexpected(made.error());
    if (*made) return **made;
  }
  const std::string timed = fmt::format("{}-{}", name, now_unix_seconds());
  auto made = attempt(timed);
  if (!made) return std::unexpected(made.error());
  if (*made) return **made;
  for (int k = 2; k <= kMaxTimedDraftFolders; ++k) {
    made = attempt(fmt::format("{}-{}", timed, k));
    if (!made) return std::unexpected(made.error());
    if (*made) return **made;
  }
  return std::unexpected(process::os_error_text(EEXIST));
}

}  // namespace velmora
