/*
 * Picks out of a service reply the first text that can stand for an image. The reply is tried as
 * one whole reference first and, failing that, as JSON that is walked depth first. The walk
 * carries a dotted key path such as "data.0.url" down to each string, and that path decides
 * whether a web URL or bare Base64 there is accepted. Strings that hold JSON themselves are parsed
 * and walked in turn, with one depth count limiting both kinds of nesting. An empty optional means
 * no reference was found; malformed JSON ends the same way and is not reported separately.
 */
#include "commands/image/media/media_reference.hpp"

#include <algorithm>
#include <vector>

#include "commands/image/media/media_types.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/media_table.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

bool has_image_file_ending(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  return find_media_by_ending(MediaList::ImageUrlEndings, url, LetterCase::AnyAscii) != nullptr;
}

// The words are searched in the whole dotted path, so a parent key also rules out what lies below
// it: "webhook.image" is skipped although "image" is a media word.
bool has_skip_word(std::string_view key_path) {
  return contains_any(ascii_lower(key_path),
                      {"page_url", "pageurl", "web_url", "weburl", "request_url", "requesturl",
                       "status_url", "statusurl", "poll_url", "pollurl", "callback", "webhook",
                       "submit_url", "queue_url", "endpoint"});
}

// A text that looks like one JSON object or array (after byte-order marks and blanks) and parses.
std::optional<Json> parse_embedded_json(std::string_view trimmed) {
  // The first character is tested before parsing, so ordinary strings skip the parser and bare
  // JSON scalars such as 12 are turned down.
  std::string_view start = skip_bom_and_white_space(trimmed);
  if (start.empty() || (start.front() != '{' && start.front() != '[')) return std::nullopt;
  // A byte-order mark is not JSON, although the parser would skip one.
  if (trimmed.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return parse_json(trimmed);
}

// The root's empty path adds no leading dot: "" and "data" give "data", then "0" gives "data.0".
std::string child_path(const std::string& key_path, std::string_view key) {
  if (key_path.empty()) return std::string(key);
  return key_path + "." + std::string(key);
}

}  // namespace

// A match anywhere in the path is enough, so "data.0.id" counts as media-like through its parent
// "data".
bool is_media_key_path(std::string_view key_path) {
  return contains_any(ascii_lower(key_path), {"image", "img", "url", "output", "result", "asset",
                                              "file", "media", "b64", "base64", "data"});
}

bool is_bare_base64_text(std::string_view text) {
  return base64::is_bare(text, {.longer_than = kMinBareBase64Bytes,
                                .alphabet = base64::BareRule::Alphabet::Standard,
                                .white_space = base64::BareRule::WhiteSpace::Removed});
}

std::optional<std::string> media_reference_in_value(std::string_view value,
                                                    std::string_view key_path) {
  value = utf8::trim_white_space(value);
  if (value.empty()) return std::nullopt;
  // 11 is the length of "data:image/". Such a text is accepted whatever its key, and the prefix
  // must be in lower case.
  if (value.size() >= 11 && value.starts_with("data:image/")) return std::string(value);
  if (value.starts_with("http://") || value.starts_with("https://")) {
    // The skip words win over a file ending: "status_url" holding a link to a .png gives nothing.
    if (has_skip_word(key_path)) return std::nullopt;
    if (has_image_file_ending(value) || is_media_key_path(key_path)) return std::string(value);
    return std::nullopt;
  }
  // The name first: the text's test scans it.
  if (is_media_key_path(key_path) && is_bare_base64_text(value))
    return "data:image/png;base64," + utf8::without_white_space(value);
  return std::nullopt;
}

std::optional<std::string> walk_json_for_media_reference(const Json& value,
                                                         const std::string& key_path, int depth) {
  // The root has depth 0 and a value exactly at the limit is still examined. Without this stop,
  // deeply nested input could exhaust the stack.
  if (depth > kMaxMediaReferenceDepth) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto found = media_reference_in_value(text, key_path)) return found;
    auto nested = parse_embedded_json(utf8::trim_white_space(text));
    if (!nested) return std::nullopt;
    // The inner JSON inherits the path of the string that held it, so a key "x" inside the text
    // under "result" becomes "result.x" and stays media-like.
    return walk_json_for_media_reference(*nested, key_path, depth + 1);
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto found = walk_json_for_media_reference(
              value[i], child_path(key_path, std::to_string(i)), depth + 1))
        return found;
    return std::nullopt;
  }
  if (value.is_object()) {
    // Sorting makes the answer independent of the order in which the object stores its keys. The
    // pointers stay valid because the object is not changed during the walk.
    std::vector<const std::string*> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
      return *a < *b;  // byte order
    });
    for (const std::string* key : keys)
      if (auto found =
              walk_json_for_media_reference(value.at(*key), child_path(key_path, *key), depth + 1))
        return found;
  }
  return std::nullopt;
}

std::optional<std::string> find_media_in_json(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  // The fixed path "image" is media-like, so a reply that is just a web URL needs no image ending,
  // and bare Base64 is accepted too.
  if (auto found = media_reference_in_value(trimmed, "image")) return found;
  auto value = parse_embedded_json(trimmed);
  if (!value) return std::nullopt;
  // The walk starts without a key, so in a top-level array the path is just "0": a web URL there
  // needs an image ending and bare Base64 is not taken.
  return walk_json_for_media_reference(*value, "", 0);
}

}  // namespace velmora::media
