/*
 * Turns a PATH value into the first executable it offers for a name: the value is split, each
 * counted entry is joined with the name, and the results are tested in PATH order.
 */
#include "platform/process/program_search.hpp"

#include "platform/process/process_tree.hpp"

namespace velmora::process {

// The result holds at least one entry: an empty value gives one empty string, and "/a::/b:" gives
// "/a", "", "/b" and "".
std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> entries;
  for (;;) {
    const auto colon = value.find(':');
    entries.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return entries;
}

// An entry holding ":" would come apart when split again, so the whole join is refused. No entries
// and a single empty entry both give an empty text.
std::optional<std::string> join_search_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

std::vector<std::filesystem::path> search_path_candidates(std::string_view path_value,
                                                          std::string_view name,
                                                          SearchEntries entries) {
  std::vector<std::filesystem::path> candidates;
  for (const auto& entry : split_search_path(path_value)) {
    if (entries == SearchEntries::Absolute && !entry.starts_with('/')) continue;
    candidates.push_back(std::filesystem::path(entry) / name);
  }
  return candidates;
}

std::optional<std::filesystem::path> find_program(std::string_view path_value,
                                                  std::string_view name) {
  for (auto& candidate : search_path_candidates(path_value, name, SearchEntries::Absolute))
    if (is_executable_file(candidate)) return std::move(candidate);
  return std::nullopt;
}

}  // namespace velmora::process
