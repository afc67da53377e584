#pragma once
// Where a program is looked for: the entries of a PATH value and the candidates they give. Only
// the text and the file system are read; the callers choose which entries count and what a hit is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::process {

// A PATH value split at ":", in order; an empty entry (between two ":" or after a final one) is
// kept and stands for the working folder.
std::vector<std::string> split_search_path(std::string_view value);
// The entries joined with ":", or nothing when an entry holds ":" and so cannot be carried.
std::optional<std::string> join_search_path(const std::vector<std::string>& entries);

enum class SearchEntries {
  Absolute,  // only the entries that start with "/": an empty or relative entry would let a
             // program planted in the working folder win
  All,       // every entry as written, the empty one as the working folder
};
// <entry>/<name> for each entry of the PATH value that `entries` lets count, in PATH order.
std::vector<std::filesystem::path> search_path_candidates(std::string_view path_value,
                                                          std::string_view name,
                                                          SearchEntries entries);

// The first <entry>/<name> under the absolute entries of the PATH value that is an executable
// regular file (links followed).
std::optional<std::filesystem::path> find_program(std::string_view path_value,
                                                  std::string_view name);

}  // namespace velmora::process
