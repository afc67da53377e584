#pragma once
// Regular expressions on PCRE2 with Perl semantics over UTF-8 text: Unicode \s \d \b and
// case-insensitive matching (UTF + UCP), `$` only at the very end of the text, the dot matching
// everything but a line feed, leftmost-first alternation and greedy repetition. Patterns are fixed
// texts of the program, compiled once (JIT where available) and shared by all threads.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::regex {

// One match: the byte span of the whole match (group 0) and of each capturing group; a group that
// took no part in the match has no span.
struct Match {
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  std::size_t begin() const { return groups[0]->first; }
  std::size_t end() const { return groups[0]->second; }
  // The text of a group, empty when it did not take part.
  std::string_view group(std::string_view subject, std::size_t index) const;
};

class Pattern {
 public:
  // Throws std::logic_error when the pattern does not compile (a fault of the program's own text).
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The leftmost match that starts at or after `start` (earlier text still counts for \b and
  // look-behind). The subject must be valid UTF-8; invalid input never matches.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // A match of the whole subject (the pattern is expected to carry its own anchors).
  std::optional<Match> match_whole(std::string_view subject) const;

  // The number of a named group, or nothing.
  std::optional<std::size_t> group_number(std::string_view name) const;
  std::size_t group_count() const { return group_count_; }

  // For callers that validated the subject once and search it many times.
  std::optional<Match> search_valid(std::string_view subject, std::size_t start) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
  std::size_t group_count_ = 0;
};

// Replaces every match of `pattern`, scanning left to right without overlap (an empty match moves
// on by one character). In `replacement`, "$" followed by the longest run of letters, digits and
// "_" names a group by number or by name and stands for its text (empty when the group did not
// take part or does not exist); a "$" followed by nothing of that kind is kept. Invalid UTF-8 in
// the text is first replaced by U+FFFD. When nothing matches, the text comes back unchanged.
std::string replace_all_matches(const Pattern& pattern, std::string_view text,
                                std::string_view replacement);

}  // namespace velmora::regex
