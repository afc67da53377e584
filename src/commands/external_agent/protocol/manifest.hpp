#pragma once
// Tool manifests (the Canvas tools an agent may call) and the MCP tool results built from the
// interface's answer to a tool call.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "util/json.hpp"

namespace velmora::agent {

// The list unchanged when every tool passes (count, name format, denied words, case-insensitive
// duplicates, description, schema size); else the first failure.
std::expected<std::vector<ExternalAgentToolDefinition>, ExternalAgentError> validate_tool_manifest(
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
