/*
 * Decides which texts about a generation job may be kept: categories, task ids, fingerprints and
 * results are accepted whole or dropped, while free text is kept with its credentials and payloads
 * replaced by markers. The accepting functions trim first and measure bytes, so outer white space
 * does not count towards a limit. Matching of schemes and credential words works on a lower-case
 * copy, and what is returned keeps its original case.
 */
#include "commands/ai/job_sanitizers.hpp"

#include <algorithm>

#include "util/ascii_case.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

constexpr std::size_t kMaxTaskIdBytes = 256;
constexpr std::size_t kMaxCategoryBytes = 64;
constexpr std::size_t kMaxResultBytes = 4096;
constexpr std::size_t kBareBase64ResultBytes = 300;
constexpr std::size_t kPayloadTokenBytes = 160;
constexpr std::size_t kRedactedChars = 2000;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Covers the standard and the URL-safe alphabet, and padding.
bool is_base64_byte(unsigned char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-';
}

// True for an empty text, so callers test the length first.
bool all_base64_bytes(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return is_base64_byte(c); });
}

// Decodes code points because the bytes 0x80 to 0x9f also occur inside ordinary characters: "À" is
// C3 80 and must pass, while U+0080 itself must not.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = utf8::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool is_payload_scheme(std::string_view lower) {
  return starts_with_any(lower, {"data:", "blob:"});
}

}  // namespace

// " rate_limit " gives "rate_limit"; "rate limit" gives nothing, because the inner space is not an
// allowed character.
std::optional<std::string> sanitize_error_category(std::optional<std::string_view> category) {
  if (!category) return std::nullopt;
  auto word = utf8::trim_white_space(*category);
  if (word.empty() || word.size() > kMaxCategoryBytes) return std::nullopt;
  bool allowed = std::ranges::all_of(
      word, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (!allowed) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> sanitize_external_task_id(std::optional<std::string_view> task_id) {
  if (!task_id) return std::nullopt;
  auto id = utf8::trim_white_space(*task_id);
  if (id.empty() || id.size() > kMaxTaskIdBytes || has_control_character(id)) return std::nullopt;
  auto lower = ascii_lower(id);
  // A scheme counts only at the start of the id, the credential words anywhere in it.
  if (is_payload_scheme(lower) || contains_any(lower, {"bearer", "api_key", "authorization"}))
    return std::nullopt;
  return std::string(id);
}

std::optional<std::string> sanitize_config_fingerprint(
    std::optional<std::string_view> fingerprint) {
  if (!fingerprint) return std::nullopt;
  auto text = utf8::trim_white_space(*fingerprint);
  if (text.empty() || text.size() > kMaxTaskIdBytes) return std::nullopt;
  auto lower = ascii_lower(text);
  if (contains_any(lower,
                   {"data:", "blob:", "bearer", "api_key", "authorization", "secret", "cookie"}))
    return std::nullopt;
  if (has_control_character(text)) return std::nullopt;
  return std::string(text);
}

bool is_storable_result(std::string_view text, bool as_url) {
  auto trimmed = utf8::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxResultBytes) return false;
  // Both schemes are five bytes long, so the first five are enough to lower.
  if (is_payload_scheme(ascii_lower(trimmed.substr(0, 5)))) return false;
  // A run of 301 letters is refused and one of 300 passes. A long web address passes too, since
  // its ":" is not a base64 byte.
  if (trimmed.size() > kBareBase64ResultBytes && all_base64_bytes(trimmed)) return false;
  if (!as_url) return true;
  return trimmed.starts_with("https://") || trimmed.starts_with("http://");
}

// Trimming serves only the check: an accepted text is returned as it came, outer white space
// included.
std::optional<std::string> keep_storable_result(std::optional<std::string> text) {
  if (text && is_storable_result(*text, false)) return text;
  return std::nullopt;
}

std::optional<std::string> keep_storable_result_url(std::optional<std::string> text) {
  if (text && is_storable_result(*text, true)) return text;
  return std::nullopt;
}

namespace {

// The next run of non-white-space characters at or after `pos`; empty at the end of the text.
std::string_view next_token(std::string_view text, std::size_t& pos) {
  auto skip = [&](bool want_space) {
    while (pos < text.size()) {
      // Decoding moves `after`, and `pos` follows only when the character belongs to the run. For
      // "  ab c" from 0 the token is "ab" and `pos` ends at 4, on the space.
      std::size_t after = pos;
      if (utf8::is_white_space(utf8::next_code_point(text, after)) != want_space) break;
      pos = after;
    }
  };
  skip(true);
  std::size_t start = pos;
  skip(false);
  return text.substr(start, pos - start);
}

// Compares the whole word, so "token" is a key and "tokens" is not.
bool is_credential_key(std::string_view key) {
  constexpr std::string_view keys[] = {"token",   "apikey",  "secret",       "cookie",
                                       "api_key", "api-key", "authorization"};
  return std::ranges::find(keys, key) != std::end(keys);
}

// Finds a name and value written as one word, also behind a prefix: "access_token=x" matches
// through "token=", "max_tokens=5" does not.
bool holds_glued_credential(std::string_view lower) {
  return contains_any(lower, {"authorization=", "authorization:", "api_key=", "apikey=", "api-key=",
                              "token=", "secret=", "cookie="});
}

}  // namespace

// Goes word by word and joins the words with single spaces, so line breaks and wider gaps are not
// kept. "token abc123 done" becomes two credential markers and "done": the key sets `pending`, the
// value is replaced because of it and clears it again.
std::optional<std::string> redact_job_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(std::min<std::size_t>(text->size(), 2048));
  std::size_t out_chars = 0;
  bool pending = false;  // the previous word announced a credential
  std::size_t pos = 0;
  while (out_chars < kRedactedChars) {
    auto token = next_token(*text, pos);
    if (token.empty()) break;
    auto lower = ascii_lower(token);
    auto key = trim_key_value_delimiters(lower);
    bool payload =
        is_payload_scheme(lower) || (token.size() > kPayloadTokenBytes && all_base64_bytes(token));
    std::string_view marker = payload ? kPayloadMarker : kCredentialMarker;
    std::string_view word = token;
    if (is_credential_key(key)) {
      word = marker;
      pending = !pending;
    } else {
      if (pending || lower.starts_with("bearer") || holds_glued_credential(lower))
        word = marker;
      else if (payload)
        word = kPayloadMarker;
      // A lone "bearer" announces the next word, so in "authorization bearer abc" all three are
      // replaced. In "bearer:abc" the value is in the same word, and the next one is judged by
      // itself.
      pending = lower == "bearer";
    }
    if (!out.empty()) {
      out.push_back(' ');
      ++out_chars;
    }
    out.append(word);
    out_chars += utf8::count_code_points(word);
  }
  // The last word may pass the limit: 1995 characters, a space and a word of 10 make 2006, cut
  // here to 2000. Words are replaced before the cut, so it cannot leave the beginning of a
  // replaced one.
  out.resize(utf8::take_code_points(out, kRedactedChars).size());
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace velmora
