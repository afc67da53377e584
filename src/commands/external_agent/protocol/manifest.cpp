#include "commands/external_agent/protocol/manifest.hpp"

#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "commands/external_agent/protocol/guards.hpp"
#include "util/ascii_case.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace {

constexpr std::array<std::string_view, 14> kDeniedToolWords = {
    "bash", "shell",   "exec",  "terminal", "filesystem", "file_read", "file_write",
    "http", "network", "fetch", "secret",   "credential", "keychain",  "process"};

constexpr std::string_view kClaudeCanvasToolPrefix = "mcp__velmora__";

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (char c : name) {
    bool ok = is_ascii_alnum(c) || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The name as a JSON string, every byte outside printable ASCII escaped, so that a refusal shows
// white space, control and other invisible characters for what they are.
std::string shown_tool_name(std::string_view name) {
  return Json(std::string(name)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  return Json::array({std::move(item)});
}

}  // namespace

std::expected<std::vector<ExternalAgentToolDefinition>, ExternalAgentError> validate_tool_manifest(
    const std::vector<ExternalAgentToolDefinition>& tools) {
  auto invalid = [](std::string message) {
    return std::unexpected(agent_error(AgentErrorCode::InvalidRequest, message));
  };
  if (tools.size() > kMaxManifestTools)
    return invalid("External Agent tool manifest exceeds 64 tools.");
  std::set<std::string> seen;
  for (const auto& tool : tools) {
    const std::string& name = tool.name;
    if (!valid_tool_name(name))
      return invalid(
          "External Agent tool names must use 1-64 ASCII letters, digits, dots, dashes, or "
          "underscores. Refused tool name: " +
          shown_tool_name(name) + ".");
    std::string lower = ascii_lower(name);
    for (auto word : kDeniedToolWords)
      if (lower.find(word) != std::string::npos)
        return std::unexpected(agent_error(
            AgentErrorCode::PermissionDenied,
            fmt::format("Tool '{}' is outside the Canvas-only security manifest.", name)));
    if (!seen.insert(lower).second)
      return invalid(fmt::format("Duplicate external Agent tool name '{}'.", name));
    if (utf8::trim_white_space(tool.description).empty() ||
        tool.description.size() > kMaxToolDescriptionBytes)
      return invalid(fmt::format("Tool '{}' has an invalid description.", name));
    auto schema = compact(tool.input_schema);
    if (!schema) return invalid(fmt::format("Tool '{}' has an invalid input schema.", name));
    if (schema->size() > kMaxToolSchemaBytes)
      return invalid(fmt::format("Tool '{}' input schema exceeds 64 KiB.", name));
  }
  return tools;
}

std::string claude_canvas_tool_name(std::string_view name) {
  std::string out(kClaudeCanvasToolPrefix);
  for (char c : name) out += is_ascii_alnum(c) || c == '_' || c == '-' ? c : '_';
  return out;
}

std::expected<void, ExternalAgentError> validate_claude_tool_listing(
    const std::vector<ExternalAgentToolDefinition>& tools) {
  std::map<std::string, std::string_view> first_of;  // listed name -> the tool that gave it
  for (const auto& tool : tools) {
    auto [listed, fresh] = first_of.emplace(claude_canvas_tool_name(tool.name), tool.name);
    if (!fresh)
      return std::unexpected(agent_error(
          AgentErrorCode::InvalidRequest,
          fmt::format("Tools '{}' and '{}' are both listed by Claude Code as '{}'; rename one "
                      "of them.",
                      listed->second, tool.name, listed->first)));
  }
  return {};
}

std::vector<ExternalAgentToolDefinition> require_tool_approval(
    std::vector<ExternalAgentToolDefinition> tools) {
  for (auto& tool : tools) tool.requires_approval = true;
  return tools;
}

std::expected<ExternalAgentToolResolution, ExternalAgentError> normalize_tool_resolution(
    ExternalAgentToolResolution resolution) {
  if (resolution.result) {
    auto text = compact(*resolution.result);
    if (!text)
      return std::unexpected(
          agent_error(AgentErrorCode::InvalidRequest, "Tool result is not serializable."));
    if (text->size() > kMaxToolResultBytes)
      return std::unexpected(
          agent_error(AgentErrorCode::InvalidRequest, "Tool result exceeds 256 KiB."));
    auto clean = sanitize_agent_json(*resolution.result, 0);
    if (!clean) return std::unexpected(clean.error());
    resolution.result = std::move(*clean);
  }
  if (resolution.message) resolution.message = redact_agent_text(*resolution.message);
  if (resolution.error_code)
    resolution.error_code = truncate_agent_text(*resolution.error_code, kMaxErrorCodeChars);
  if (resolution.receipt_id)
    resolution.receipt_id = truncate_agent_text(*resolution.receipt_id, kMaxReceiptIdChars);
  return resolution;
}

Json canvas_tool_result(ExternalAgentToolResolution resolution) {
  Json envelope = Json::object();
  if (resolution.outcome == "approved") {
    Json result = resolution.result ? *resolution.result : Json(nullptr);
    auto text = compact(result);
    envelope["content"] =
        text_content(text ? *text : std::string(R"({"ok":false,"error":"serialization_failed"})"));
    envelope["isError"] = false;
    Json structured = Json::object();
    structured["ok"] = true;
    structured["receiptId"] = record::optional_json(resolution.receipt_id);
    structured["result"] = std::move(result);
    structured["revision"] = record::optional_json(resolution.revision);
    envelope["structuredContent"] = std::move(structured);
    return envelope;
  }
  bool denied = resolution.outcome == "denied";
  Json error = Json::object();
  error["code"] =
      resolution.error_code.value_or(denied ? "canvas_tool_denied" : "canvas_tool_failed");
  error["message"] = resolution.message.value_or(
      denied ? "The application denied this Canvas operation." : "The Canvas operation failed.");
  Json structured = Json::object();
  structured["error"] = std::move(error);
  structured["ok"] = false;
  structured["receiptId"] = record::optional_json(resolution.receipt_id);
  structured["revision"] = record::optional_json(resolution.revision);
  envelope["content"] = text_content(dump_json(structured));
  envelope["isError"] = true;
  envelope["structuredContent"] = std::move(structured);
  return envelope;
}

}  // namespace velmora::agent
