// The page's tool manifest and its answers to tool calls, as the external agent commands read
// them: the first byte chooses which (even: a manifest; odd: a tool resolution, the rest its JSON
// object).
//
// A manifest is built from the rest, one tool per line: a line that is JSON is the tool's entry as
// it stands; any other is "name<TAB>description<TAB>schema<TAB>requiresApproval", where a missing
// description or schema is a plain one, a schema that is not JSON is an object schema of that
// text, "*N" a schema whose compact text has N bytes (where N leaves room for its frame), and
// the approval "1" or "true". A line "*N" repeats the tool before it N times (at most 100), the
// copies named "<name>_1" to "<name>_N", so that long lists cost a few bytes.
//
// A manifest that passes is returned unchanged, within its bounds (tool count, name form of the
// name as given, description, schema size, no two names alike in letter case), and so is every
// shorter list that begins it; a refusal has a message and a code the page knows, and is that of
// the shortest list that begins it and is refused (the first failure). Claude Code's
// listing of a passed manifest is refused exactly when two of its names list as one, and the
// refusal names both. A resolution that passes keeps
// its outcome and revision, has its texts within their bounds and nothing left to redact (a second
// pass changes nothing), and always makes a tool result that serialises.
#include <charconv>
#include <cstdint>
#include <set>
#include <string>

#include "commands/external_agent/protocol/guards.hpp"
#include "commands/external_agent/protocol/manifest.hpp"
#include "support/fuzz_support.hpp"
#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;
using namespace velmora::agent;

std::size_t compact_size(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::strict).size();
}

void check_refusal(const ExternalAgentError& error) {
  fuzz::check(!error.message.empty() && utf8::is_valid(error.message),
              "a refusal without a message");
  fuzz::check(error.code == AgentErrorCode::InvalidRequest ||
                  error.code == AgentErrorCode::PermissionDenied,
              "a refusal with another code", error.message);
}

bool same_tools(const std::vector<ExternalAgentToolDefinition>& a,
                const std::vector<ExternalAgentToolDefinition>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_json(a[i]) != to_json(b[i])) return false;
  return true;
}

constexpr std::size_t kMaxRepeats = 100;
constexpr std::size_t kMaxPaddedSchemaBytes = 70000;

std::optional<std::size_t> count_after_star(std::string_view text, std::size_t most) {
  if (!text.starts_with('*')) return std::nullopt;
  std::size_t count = 0;
  auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count > most) return std::nullopt;
  return count;
}

Json schema_of(std::string_view text) {
  Json schema = {{"type", "object"}};
  if (text.empty()) return schema;
  if (auto size = count_after_star(text, kMaxPaddedSchemaBytes)) {
    // {"description":"…","type":"object"}
    const std::size_t frame = compact_size(Json{{"description", ""}, {"type", "object"}});
    schema["description"] = std::string(*size > frame ? *size - frame : 0, 'x');
    return schema;
  }
  if (auto value = parse_json(text)) return *value;
  schema["description"] = utf8::decode_lossy(text);
  return schema;
}

Json tool_entry(std::string_view line) {
  if (auto value = parse_json(line)) return *value;
  fuzz::Cursor fields(line);
  std::string_view name = fields.until('\t');
  const bool has_description = !fields.empty();
  std::string_view description = fields.until('\t');
  std::string_view schema = fields.until('\t');
  std::string_view approval = fields.rest();
  // The page's texts arrive as JSON, so they are UTF-8.
  Json tool = {
      {"name", utf8::decode_lossy(name)},
      {"description", has_description ? utf8::decode_lossy(description) : "Does one thing."},
      {"inputSchema", schema_of(schema)}};
  if (approval == "1" || approval == "true") tool["requiresApproval"] = true;
  return tool;
}

Json manifest_of(fuzz::Cursor& input) {
  Json list = Json::array();
  for (std::string_view line : input.parts("\n")) {
    if (auto count = count_after_star(line, kMaxRepeats); count && !list.empty()) {
      const Json last = list.back();
      for (std::size_t i = 1; i <= *count; ++i) {
        Json copy = last;
        if (copy.is_object() && copy.contains("name") && copy["name"].is_string())
          copy["name"] = copy["name"].get<std::string>() + "_" + std::to_string(i);
        list.push_back(std::move(copy));
      }
      continue;
    }
    list.push_back(tool_entry(line));
  }
  return list;
}

void check_first_failure(const std::vector<ExternalAgentToolDefinition>& tools,
                         const ExternalAgentError& error) {
  if (tools.size() > kMaxManifestTools) return;
  for (std::size_t n = 1; n <= tools.size(); ++n) {
    std::vector<ExternalAgentToolDefinition> front(tools.begin(), tools.begin() + n);
    auto checked = validate_tool_manifest(front);
    if (checked) continue;
    fuzz::check(checked.error().message == error.message && checked.error().code == error.code,
                "a refusal that is not the first failure", error.message);
    return;
  }
  fuzz::fail("a manifest refused whose every beginning passes", error.message);
}

void check_manifest(const Json& list) {
  Json request = {{"projectId", "p"}, {"projectName", "n"}, {"tools", list}};
  auto read = CreateExternalAgentConnectionRequest::read(request);
  if (!read) return;
  const auto& tools = read->tools;
  for (const auto& tool : tools) {
    auto again = ExternalAgentToolDefinition::read(to_json(tool));
    fuzz::check(again && to_json(*again) == to_json(tool), "a tool does not read back");
  }
  auto checked = validate_tool_manifest(tools);
  if (!checked) {
    check_refusal(checked.error());
    check_first_failure(tools, checked.error());
    return;
  }
  fuzz::check(same_tools(*checked, tools), "an accepted manifest was changed");
  fuzz::check(tools.size() <= kMaxManifestTools, "an accepted manifest has too many tools");
  std::set<std::string> names;
  std::set<std::string> listed;
  for (const auto& tool : tools) {
    const std::string& name = tool.name;
    fuzz::check(!name.empty() && name.size() <= kMaxToolNameBytes, "an accepted name's length");
    for (char c : name)
      fuzz::check(is_ascii_alnum(c) || c == '.' || c == '-' || c == '_',
                  "an accepted name of another character", tool.name);
    fuzz::check(names.insert(ascii_lower(name)).second, "two accepted names alike", tool.name);
    listed.insert(claude_canvas_tool_name(name));
    fuzz::check(!utf8::trim_white_space(tool.description).empty() &&
                    tool.description.size() <= kMaxToolDescriptionBytes,
                "an accepted description out of bounds", tool.name);
    fuzz::check(compact_size(tool.input_schema) <= kMaxToolSchemaBytes,
                "an accepted schema too large", tool.name);
  }
  auto listing = validate_claude_tool_listing(tools);
  fuzz::check(listing.has_value() == (listed.size() == tools.size()),
              "Claude Code's listing judged wrongly");
  if (!listing) {
    check_refusal(listing.error());
    std::size_t named = 0;
    for (const auto& tool : tools)
      named += listing.error().message.find("'" + tool.name + "'") != std::string::npos;
    fuzz::check(named >= 2, "a listing refusal without both names", listing.error().message);
  }
  for (std::size_t n = 0; n < tools.size(); ++n) {
    std::vector<ExternalAgentToolDefinition> front(tools.begin(), tools.begin() + n);
    fuzz::check(validate_tool_manifest(front).has_value(),
                "a manifest passes but the list that begins it does not");
  }
  for (const auto& tool : require_tool_approval(tools))
    fuzz::check(tool.requires_approval, "a tool without approval");
}

void check_bounded(const std::optional<std::string>& text, std::size_t max_chars,
                   std::string_view what) {
  if (!text) return;
  fuzz::check(utf8::is_valid(*text), "a normalized text is not UTF-8", what);
  std::string_view kept = *text;
  if (kept.ends_with(kTruncatedMarker)) kept.remove_suffix(kTruncatedMarker.size());
  fuzz::check(utf8::count_code_points(kept) <= max_chars, "a normalized text is too long", what);
}

void check_resolution(const Json& value) {
  auto read = ExternalAgentToolResolution::read(value);
  if (!read) return;
  auto normalized = normalize_tool_resolution(*read);
  if (!normalized) {
    check_refusal(normalized.error());
    fuzz::check(normalized.error().code == AgentErrorCode::InvalidRequest,
                "a resolution refused with another code");
    return;
  }
  fuzz::check(normalized->outcome == read->outcome && normalized->revision == read->revision,
              "the outcome or revision changed");
  fuzz::check(normalized->result.has_value() == read->result.has_value(),
              "a result appeared or went");
  check_bounded(normalized->error_code, kMaxErrorCodeChars, "errorCode");
  check_bounded(normalized->receipt_id, kMaxReceiptIdChars, "receiptId");
  check_bounded(normalized->message, kMaxRedactedTextChars, "message");
  auto twice = normalize_tool_resolution(*normalized);
  fuzz::check(twice.has_value(), "a normalized resolution is refused");
  fuzz::check(twice->message == normalized->message, "a normalized message has more to redact",
              normalized->message.value_or(""));
  fuzz::check(twice->result == normalized->result, "a normalized result has more to redact");
  try {
    (void)compact_size(canvas_tool_result(*normalized));
  } catch (const std::exception& e) {
    fuzz::fail("a tool result does not serialise", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  if ((input.byte() & 1) == 0) {
    check_manifest(manifest_of(input));
    return 0;
  }
  if (auto value = parse_json(input.rest())) check_resolution(*value);
  return 0;
}
