#pragma once
// Tool manifests (the Canvas tools an agent may call) and the MCP tool results built from the
// interface's answer to a tool call.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "util/json.hpp"

namespace velmora::agent {

inline constexpr std::size_t kManifestMaxTools = 64;
inline constexpr std::size_t kToolNameMaxBytes = 64;
inline constexpr std::size_t kToolDescriptionMaxBytes = 4096;
inline constexpr std::size_t kToolSchemaMaxBytes = 65536;
inline constexpr std::size_t kToolResultMaxBytes = 262144;
inline constexpr std::size_t kErrorCodeMaxChars = 128;
inline constexpr std::size_t kReceiptIdMaxChars = 256;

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
