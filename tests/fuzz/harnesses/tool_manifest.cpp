// The page's tool manifest and its answers to tool calls, as the external agent commands read
// them: the first byte chooses which (even: a manifest, the rest its JSON list of tools; odd: a
// tool resolution, the rest its JSON object).
//
// A manifest that passes is returned unchanged, within its bounds (tool count, name form of the
// name as given, description, schema size, no two names alike in letter case), and so is every
// shorter list that begins it; a refusal has a message and a code the page knows. Claude Code's
// listing of a passed manifest is refused exactly when two of its names list as one, and the
// refusal names both. A resolution that passes keeps
// its outcome and revision, has its texts within their bounds and nothing left to redact (a second
// pass changes nothing), and always makes a tool result that serialises.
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
  const bool resolution = input.byte() & 1;
  auto value = parse_json(input.rest());
  if (!value) return 0;
  if (resolution)
    check_resolution(*value);
  else
    check_manifest(*value);
  return 0;
}
