#pragma once
// The connection descriptor: the small file through which an agent that the user runs finds the
// broker. `quillmoor --external-agent-mcp <file>` reads it; a connection writes it once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/external_agent/protocol/errors.hpp"

namespace velmora::agent {

inline constexpr std::string_view kDescriptorFilePrefix = "canvas-mcp-";

struct ExternalAgentConnectionDescriptor {
  std::uint8_t schema_version = 1;
  std::string broker_address;    // "127.0.0.1:<port>"
  std::string capability_token;  // a credential
  std::string session_id;
  std::uint64_t expires_at = 0;
};

// Compact JSON, members in the order schemaVersion, brokerAddress, capabilityToken, sessionId,
// expiresAt, no trailing line feed.
std::string encode_connection_descriptor(const ExternalAgentConnectionDescriptor& descriptor);

// Writes "<folder>/canvas-mcp-<id>.json" as a new file and returns its path. The folder is made
// private (0700, not a link) when missing; the file is created with mode 0600, never through a
// link and never over an existing name, then flushed to storage. A file that could not be written
// whole is removed again.
std::expected<std::filesystem::path, ExternalAgentError> write_connection_descriptor(
    const std::filesystem::path& folder, std::string_view connection_id,
    const ExternalAgentConnectionDescriptor& descriptor);

}  // namespace velmora::agent
