/*
 * Checks poll descriptors and turns them into the text kept with a job. Serializing walks the
 * value recursively from depth 0 and dumps the checked copy; revalidating parses a text and takes
 * the same path, so both obey the same rules. Surplus entries are silently dropped, whereas
 * excessive depth, an overlong string or sensitive content refuses the whole value.
 */
#include "commands/generation/poll_descriptor.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

// The payload prefixes count only at the start, the credential markers anywhere: "metadata:1"
// passes, "poll?token=abc" does not.
std::expected<void, std::string> check_string(const std::string& text) {
  if (text.size() > kMaxPollDescriptorStringBytes)
    return std::unexpected(std::string("poll descriptor string is too long"));
  auto lower = ascii_lower(text);
  bool payload = lower.size() >= 5 && starts_with_any(lower, {"data:", "blob:"});
  if (payload ||
      contains_any(lower, {"bearer ", "authorization=", "api_key=", "apikey=", "token="}))
    return std::unexpected(std::string("poll descriptor contains credential or payload data"));
  return {};
}

// Matches parts of words and so leans towards refusing: "monkey" falls to "key" and "author" to
// "auth".
bool is_sensitive_member_name(const std::string& name) {
  auto lower = ascii_lower(utf8::trim_white_space(name));
  return contains_any(
      lower, {"key", "token", "secret", "auth", "cookie", "header", "body", "prompt", "data"});
}

}  // namespace

std::expected<Json, std::string> validate_poll_descriptor(const Json& value, std::size_t depth) {
  // Scalars count as a level too: in [[[[1]]]] the number sits at depth 4 and passes, while one
  // more pair of brackets puts it at 5 and fails.
  if (depth > kMaxPollDescriptorDepth)
    return std::unexpected(std::string("poll descriptor is too deeply nested"));
  if (value.is_string()) {
    auto checked = check_string(value.get_ref<const std::string&>());
    if (!checked) return std::unexpected(checked.error());
    return value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Of 40 elements the last 8 are neither copied nor checked, so a fault among them refuses
    // nothing.
    std::size_t count = std::min(value.size(), kMaxPollDescriptorEntries);
    for (std::size_t i = 0; i < count; ++i) {
      auto element = validate_poll_descriptor(value[i], depth + 1);
      if (!element) return element;
      out.push_back(std::move(*element));
    }
    return out;
  }
  if (value.is_object()) {
    std::vector<const std::string*> names;
    names.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(&it.key());
    // Sorting before the cut makes the kept members, and the fault reported first, independent of
    // the order in which the object yields them.
    std::ranges::sort(names, [](auto* a, auto* b) { return *a < *b; });
    names.resize(std::min(names.size(), kMaxPollDescriptorEntries));
    Json out = Json::object();
    for (const auto* name : names) {
      // The name is judged before its value is visited, and the error quotes the name alone, never
      // the value.
      if (is_sensitive_member_name(*name))
        return std::unexpected(fmt::format("poll descriptor contains sensitive field: {}", *name));
      auto member = validate_poll_descriptor(value.at(*name), depth + 1);
      if (!member) return member;
      out[*name] = std::move(*member);
    }
    return out;
  }
  return value;  // null, boolean, number
}

std::expected<std::optional<std::string>, std::string> serialize_poll_descriptor(
    const std::optional<Json>& value) {
  // Absent stays absent, but a JSON null passes the check and is stored as a text of its own.
  if (!value) return std::optional<std::string>{};
  auto checked = validate_poll_descriptor(*value, 0);
  if (!checked) return std::unexpected(checked.error());
  // The check does not look at a string's encoding, so a dump that throws is turned into an
  // ordinary error here.
  try {
    return std::optional<std::string>(dump_json(*checked));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("failed to serialize poll descriptor: {}", e.what()));
  }
}

std::optional<std::string> revalidate_poll_descriptor_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  // Unparsable and refused texts both end as absent, so a bad descriptor does not make its row
  // unreadable.
  if (!parsed) return std::nullopt;
  auto serialized = serialize_poll_descriptor(*parsed);
  if (!serialized) return std::nullopt;
  return *serialized;
}

}  // namespace velmora
