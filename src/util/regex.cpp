/*
 * Compiles PCRE2 patterns, searches UTF-8 text with them and substitutes their matches. A Pattern
 * owns its compiled code and leaves it unchanged after construction, so threads can share it; what
 * a match modifies lives in match data made per search and in a JIT stack kept per thread. search
 * checks the subject's encoding, then hands over to search_valid, which turns PCRE2's offsets into
 * a Match. replace_all_matches checks the text once, splits the replacement after the first hit,
 * then alternates between copying and searching.
 */
#include "util/regex.hpp"

// Must stand before the include of pcre2.h: it makes the unsuffixed names mean the 8-bit library,
// whose code units are the bytes of UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::regex {
namespace {

pcre2_code* as_code(void* p) {
  return static_cast<pcre2_code*>(p);
}

// Matching with the JIT needs a stack of its own; the default one is too small for long lines
// (a slash path of a million characters repeats one group that often). Each thread keeps one.
struct ThreadMatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  // A failed allocation is no error here: with a null context, or one without an assigned stack,
  // PCRE2 matches with its defaults.
  ThreadMatchContext() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    if (context != nullptr && stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadMatchContext() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

pcre2_match_context* thread_match_context() {
  // Made at a thread's first search and freed when the thread ends; two threads must not match on
  // one JIT stack at once.
  thread_local ThreadMatchContext holder;
  return holder.context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

bool is_group_char(char c) {
  return is_ascii_alnum(c) || c == '_';
}

}  // namespace

std::string_view Match::group(std::string_view subject, std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

Pattern::Pattern(std::string_view pattern) {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(compile, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, compile);
  pcre2_compile_context_free(compile);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error(fmt::format("pattern {} does not compile at {}: {}", pattern, offset,
                                       reinterpret_cast<const char*>(message)));
  }
  // Without JIT support the interpreter runs the same pattern; nothing else changes.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  group_count_ = captures;
  code_ = code;
}

Pattern::~Pattern() {
  pcre2_code_free(as_code(code_));
}

std::optional<std::size_t> Pattern::group_number(std::string_view name) const {
  std::string zero_terminated(name);
  int n = pcre2_substring_number_from_name(as_code(code_),
                                           reinterpret_cast<PCRE2_SPTR>(zero_terminated.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// The subject must be valid UTF-8 and `start` must lie on a character boundary: PCRE2_NO_UTF_CHECK
// skips both tests, and the behaviour is undefined otherwise.
std::optional<Match> Pattern::search_valid(std::string_view subject, std::size_t start) const {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!data || start > subject.size()) return std::nullopt;
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       start, PCRE2_NO_UTF_CHECK, data.get(), thread_match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter keeps its backtracking state on the heap.
    rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                     start, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data.get(), nullptr);
  }
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.groups.resize(group_count_ + 1);
  for (std::size_t i = 0; i <= group_count_; ++i) {
    // For (a)|(b) on "b", group 1 is unset and keeps no span, while group 2 gets 0 to 1.
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = std::make_pair(static_cast<std::size_t>(ovector[2 * i]),
                                 static_cast<std::size_t>(ovector[2 * i + 1]));
  }
  return m;
}

std::optional<Match> Pattern::search(std::string_view subject, std::size_t start) const {
  if (!utf8::is_valid(subject)) return std::nullopt;
  return search_valid(subject, start);
}

std::optional<Match> Pattern::match_whole(std::string_view subject) const {
  auto m = search(subject, 0);
  // Only the leftmost match is looked at, not every way to match: a|ab on "ab" finds "a", which
  // ends at 1 instead of 2, so the answer is nothing. With anchors in the pattern PCRE2 itself
  // goes on to the second alternative.
  if (!m || m->begin() != 0 || m->end() != subject.size()) return std::nullopt;
  return m;
}

namespace {

// A replacement template split once into literal text and group references.
struct TemplatePiece {
  std::string literal;
  std::optional<std::size_t> group;  // set for a reference to an existing group
  bool reference = false;
};

// Splits "$1x-$2" into a reference named "1x", the literal "-" and a reference to group 2; "1x" is
// not all digits, so it is looked up as a name. In "$$1" the first "$" has no name after it and
// stays literal, and "$1" follows as a reference.
std::vector<TemplatePiece> parse_template(const Pattern& pattern, std::string_view replacement) {
  std::vector<TemplatePiece> pieces;
  std::string literal;
  std::size_t i = 0;
  while (i < replacement.size()) {
    char c = replacement[i];
    if (c != '$') {
      literal += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < replacement.size() && is_group_char(replacement[j])) ++j;
    std::string_view name = replacement.substr(i + 1, j - i - 1);
    if (name.empty()) {
      literal += '$';
      ++i;
      continue;
    }
    if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt, false});
    literal.clear();
    TemplatePiece piece{{}, std::nullopt, true};
    bool numeric = name.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric) {
      std::size_t n = 0;
      bool overflow = false;
      for (char d : name) {
        // Tested before each digit is added, so a long number cannot wrap round to an existing
        // group: "$12345678" is flagged at its last digit, when n is 1234567.
        if (n > 1'000'000) overflow = true;
        n = n * 10 + static_cast<std::size_t>(d - '0');
      }
      if (!overflow && n <= pattern.group_count()) piece.group = n;
    } else {
      piece.group = pattern.group_number(name);
    }
    pieces.push_back(std::move(piece));
    i = j;
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), std::nullopt, false});
  return pieces;
}

}  // namespace

std::string replace_all_matches(const Pattern& pattern, std::string_view text,
                                std::string_view replacement) {
  if (!utf8::is_valid(text))
    return replace_all_matches(pattern, utf8::decode_lossy(text), replacement);
  auto first = pattern.search_valid(text, 0);
  if (!first) return std::string(text);

  const auto pieces = parse_template(pattern, replacement);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this offset is already in `out`
  std::optional<Match> m = std::move(first);
  while (m) {
    out.append(text.substr(copied, m->begin() - copied));
    for (const auto& piece : pieces) {
      if (!piece.reference)
        out += piece.literal;
      else if (piece.group)
        out.append(m->group(text, *piece.group));
    }
    copied = m->end();
    std::size_t next = m->end();
    // Searching again from the same offset would find the same empty match for ever. With a* and
    // "-" on "baac": the empty match at 0 gives "-" and keeps "b", 1 to 3 gives "-", the empty
    // match at 3 gives "-" and keeps "c", and the one at 4 ends the loop: "-b--c-".
    if (m->end() == m->begin()) {
      // An empty match: keep the character after it and search on behind it.
      if (next >= text.size()) break;
      std::size_t pos = next;
      (void)utf8::next_code_point(text, pos);
      out.append(text.substr(next, pos - next));
      copied = pos;
      next = pos;
    }
    m = pattern.search_valid(text, next);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace velmora::regex
