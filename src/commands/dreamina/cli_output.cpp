/*
 * Pulls the outcome of a run out of loosely formatted tool output. extract_dreamina_submit_fields
 * collects the JSON values of stdout and then stderr and searches them for the aliases of each
 * field. What is still empty afterwards is looked for in the plain text lines, so JSON takes
 * precedence over text and earlier values over later ones. The line helpers work on views into the
 * caller's text, while the returned fields own their strings.
 */
#include "commands/dreamina/cli_output.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

// The members of an object in ascending byte order of their keys (the reader's visiting order).
std::vector<std::pair<std::string_view, const Json*>> sorted_members(const Json& object) {
  // The key views and pointers refer into `object`, which must stay alive and unchanged while they
  // are in use.
  std::vector<std::pair<std::string_view, const Json*>> members;
  for (auto it = object.begin(); it != object.end(); ++it)
    members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

bool is_separator(char c) {
  return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ':' || c == '=';
}

bool is_value_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// The rest of the line after the key's first occurrence and the separators that follow it, or
// nothing when the line does not hold the key.
std::optional<std::string_view> after_key(std::string_view line, std::string_view key) {
  auto at = ascii_ifind(line, key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + key.size();
  while (pos < line.size() && is_separator(line[pos])) ++pos;
  return line.substr(pos);
}

void fill(std::optional<std::string>& field, const Json& value,
          std::initializer_list<std::string_view> aliases) {
  // The first usable value stays. A match that is null, a boolean or blank text leaves the field
  // empty, so a later JSON value may still fill it.
  if (field) return;
  if (const Json* found = find_json_key(value, aliases)) field = json_value_to_text(*found);
}

}  // namespace

std::vector<std::string_view> cli_lines(std::string_view text) {
  // The lines are views into `text`, so it has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<Json> extract_cli_json_values(std::string_view text) {
  // The whole text goes first because a document spread over several lines cannot be read line by
  // line. A top-level array counts as one value.
  if (auto whole = parse_json(utf8::trim_white_space(text))) return {std::move(*whole)};
  std::vector<Json> values;
  for (auto line : cli_lines(text))
    if (auto value = parse_json(utf8::trim_white_space(line))) values.push_back(std::move(*value));
  if (!values.empty()) return values;
  // The last resort, for a document printed over several lines among other text. Two such blocks
  // with words between them form one span that does not parse, and give nothing.
  auto open = text.find('{');
  auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    if (auto block = parse_json(text.substr(open, close - open + 1)))
      values.push_back(std::move(*block));
  return values;
}

const Json* find_json_key(const Json& value, std::initializer_list<std::string_view> aliases) {
  if (value.is_object()) {
    auto members = sorted_members(value);
    // Direct members get a pass of their own, so an outer "status" wins over one inside "data"
    // even though "data" sorts first. Among several matching members the key order decides, not
    // the order of the aliases: "error" is found before "fail_reason".
    for (const auto& [key, member] : members)
      for (auto alias : aliases)
        if (ascii_iequals(key, alias)) return member;
    for (const auto& member : members)
      if (const Json* found = find_json_key(*member.second, aliases)) return found;
    return nullptr;
  }
  if (value.is_array()) {
    for (const auto& element : value)
      if (const Json* found = find_json_key(element, aliases)) return found;
  }
  return nullptr;
}

std::optional<std::string> json_value_to_text(const Json& value) {
  if (value.is_number()) return value.dump();
  if (value.is_string()) {
    auto trimmed = utf8::trim_white_space(value.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_value_to_int(const Json& value) {
  // Unsigned numbers must be handled first, as they also count as integers in the test below,
  // where a value above the signed maximum would not keep its meaning.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  auto text = utf8::trim_white_space(value.get_ref<const std::string&>());
  // from_chars takes no leading plus, so it is removed here. "+-5" has to be refused at this
  // point, or the rest would be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::size_t digits_from = text.starts_with('-') ? 1 : 0;
  if (text.size() == digits_from) return std::nullopt;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits_from), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t out = 0;
  // The digits are known to be well formed by now, so what can still fail is the range:
  // "9223372036854775808" is one too large and gives nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::string> scan_cli_text_field(std::string_view text, std::string_view key) {
  for (auto line : cli_lines(text)) {
    auto rest = after_key(line, key);
    if (!rest) continue;
    // For the line `"submit_id": "ab-1",` the rest after the key is `ab-1",` and the run stops at
    // the quote, giving `ab-1`.
    std::size_t n = 0;
    while (n < rest->size() && is_value_char((*rest)[n])) ++n;
    if (n > 0) return std::string(rest->substr(0, n));
  }
  return std::nullopt;
}

std::optional<std::string> scan_cli_text_url(std::string_view text, std::string_view key) {
  for (auto line : cli_lines(text)) {
    auto rest = after_key(line, key);
    if (!rest) continue;
    while (!rest->empty() && (rest->back() == '"' || rest->back() == '\'')) rest->remove_suffix(1);
    auto value = utf8::trim_white_space(*rest);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

DreaminaSubmitFields extract_dreamina_submit_fields(std::string_view stdout_text,
                                                    std::string_view stderr_text) {
  std::string combined;
  combined.reserve(stdout_text.size() + 1 + stderr_text.size());
  // The line feed keeps an unfinished last line of stdout from running into the first line of
  // stderr.
  combined.append(stdout_text).append("\n").append(stderr_text);

  auto values = extract_cli_json_values(stdout_text);
  for (auto& value : extract_cli_json_values(stderr_text)) values.push_back(std::move(value));

  DreaminaSubmitFields fields;
  for (const auto& value : values) {
    fill(fields.submit_id, value, {"submit_id", "submitId"});
    fill(fields.gen_status, value, {"gen_status", "genStatus", "status"});
    fill(fields.fail_reason, value, {"fail_reason", "failReason", "error", "message"});
  }
  if (!fields.submit_id) fields.submit_id = scan_cli_text_field(combined, "submit_id");
  if (!fields.gen_status) fields.gen_status = scan_cli_text_field(combined, "gen_status");
  // Applied after both sources have been tried, so a status from JSON and one from text reach the
  // caller in the same form.
  if (fields.gen_status) fields.gen_status = ascii_lower(*fields.gen_status);
  // A reason may hold spaces, at which scan_cli_text_field would stop, so the scanner that takes
  // the rest of the line is used.
  if (!fields.fail_reason) fields.fail_reason = scan_cli_text_url(combined, "fail_reason");
  // Searched for in the raw text with its exact case, so it is found whether or not the output
  // could be read as JSON. It becomes the reason only when no other was found.
  fields.compliance_required = combined.find(kComplianceMarker) != std::string::npos;
  if (fields.compliance_required && !fields.fail_reason)
    fields.fail_reason = std::string(kComplianceMarker);
  return fields;
}

}  // namespace velmora::dreamina
