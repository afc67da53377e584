#pragma once
// Tool manifests (the Canvas tools an agent may call) and the MCP tool results built from the
// interface's answer to a tool call.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "util/json.hpp"

namespace velmora::agent {

// The list unchanged when every tool passes (count, name format of the name as given,
// denied words, case-insensitive duplicates, description, schema size); else the first failure.
std::expected<std::vector<ExternalAgentToolDefinition>, ExternalAgentError> validate_tool_manifest(
    const std::vector<ExternalAgentToolDefinition>& tools);

// The name under which Claude Code lists a tool of the velmora MCP server, and so the only name
// an allowance matches: "mcp__velmora__" + the tool's name with every character other than an
// ASCII letter, digit, "_" or "-" replaced by "_" ("canvas.read" is mcp__velmora__canvas_read).
std::string claude_canvas_tool_name(std::string_view name);

// Claude Code keeps one tool per listed name, so of two tools that it lists under one name
// ("a.b" and "a_b") the model could call only one. invalid_request naming both for the first such
// pair of a list that validate_tool_manifest accepted.
std::expected<void, ExternalAgentError> validate_claude_tool_listing(
    const std::vector<ExternalAgentToolDefinition>& tools);

// The same tools, each with requiresApproval true.
std::vector<ExternalAgentToolDefinition> require_tool_approval(
    std::vector<ExternalAgentToolDefinition> tools);

// The resolution bounded and cleaned: result size-checked and sanitized, message redacted,
// errorCode and receiptId cut.
std::expected<ExternalAgentToolResolution, ExternalAgentError> normalize_tool_resolution(
    ExternalAgentToolResolution resolution);

// The MCP tool-call result {content, isError, structuredContent}, keys in byte order.
Json canvas_tool_result(ExternalAgentToolResolution resolution);

}  // namespace velmora::agent
