#include "commands/image/media/file_names.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

// White space from both ends, then every leading and trailing dot.
std::string_view trim_ends(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

bool is_reserved_device_name(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  if (text.size() != 3 && text.size() != 4) return false;
  std::string lower = ascii_lower(text);
  for (auto name : kPlain)
    if (lower == name) return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool is_forbidden_in_file_name(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return utf8::is_control(c);
  }
}

std::string sanitize_file_stem(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::string(kDefaultFileStem);
  std::string kept;
  kept.reserve(trimmed.size());
  for (std::size_t pos = 0; pos < trimmed.size();) {
    std::size_t start = pos;
    if (!is_forbidden_in_file_name(utf8::next_code_point(trimmed, pos)))
      kept.append(trimmed.substr(start, pos - start));
  }
  std::string_view stem = trim_ends(kept);
  if (stem.size() > kMaxFileStemBytes)
    stem = trim_ends(utf8::cut_to_boundary(stem, kMaxFileStemBytes));
  if (stem.empty() || is_reserved_device_name(stem)) return std::string(kDefaultFileStem);
  return std::string(stem);
}

std::filesystem::path unique_file_path(const std::filesystem::path& target) {
  if (!exists_following_links(target)) return target;
  const std::string name = target.filename().string();
  std::string stem = name;
  std::string extension(kDefaultCandidateExtension);
  if (name.empty()) {
    stem = kDefaultFileStem;
  } else if (name != "..") {
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot + 1);  // empty after a final dot
    }
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  for (int n = 1; n <= kMaxNumberedCandidates; ++n) {
    std::filesystem::path candidate = folder / fmt::format("{}-{}.{}", stem, n, extension);
    if (!exists_following_links(candidate)) return candidate;
  }
  return target;
}

}  // namespace velmora::media
