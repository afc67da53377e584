/*
 * Matches a whole text against a glob pattern by recursion, taking one pattern element at each
 * level and trying every run a star may cover.
 */
#include "util/glob.hpp"

namespace velmora {
namespace {

// Patterns are the program's own constants with few stars, so plain recursion is cheap.
bool match_from(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    bool double_star = pattern.size() > 1 && pattern[1] == '*';
    bool crosses = star_crosses_slash || double_star;
    std::string_view rest = pattern.substr(double_star ? 2 : 1);
    // Starts with an empty run and ends with the whole remaining text, hence `<=`.
    for (std::size_t k = 0; k <= text.size(); ++k) {
      if (match_from(rest, text.substr(k), star_crosses_slash)) return true;
      // The rest was already tried at the slash itself; the run may not pass it. "*.js" against
      // "a/b.js" therefore stops at k = 1.
      if (k < text.size() && text[k] == '/' && !crosses) return false;
    }
    return false;
  }
  if (text.empty()) return false;
  bool same = pattern.front() == '?' ? (star_crosses_slash || text.front() != '/')
                                     : pattern.front() == text.front();
  return same && match_from(pattern.substr(1), text.substr(1), star_crosses_slash);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool star_crosses_slash) {
  return match_from(pattern, text, star_crosses_slash);
}

}  // namespace velmora
