#pragma once
// The connection descriptor: the file through which an agent the user runs finds the broker.
// Written once per connection, owner-only, and read once by the bridge at its start.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/external_agent/broker/client.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/limits.hpp"

namespace velmora::agent {

struct ExternalAgentConnectionDescriptor {
  std::uint8_t schema_version = 1;
  std::string broker_address;
  std::string capability_token;
  std::string session_id;
  std::uint64_t expires_at = 0;
};

// The compact JSON text, members in the order above, no line end.
std::string descriptor_text(const ExternalAgentConnectionDescriptor& descriptor);

// Reads and checks the file (nine checks in order; the first failure's message) at time `now_ms`.
std::expected<McpBridgeConfig, std::string> read_connection_descriptor(
    const std::filesystem::path& path, std::uint64_t now_ms);

// The variable's value, or "missing required <name> environment value" when it is unset, not
// UTF-8 or only white space.
std::expected<std::string, std::string> read_required_env(std::string_view name);

// Writes "canvas-mcp-<id>.json" into the folder (created private when missing) as a new file of
// mode 0600, never over an existing name; its full path.
std::expected<std::filesystem::path, ExternalAgentError> write_connection_descriptor(
    const std::filesystem::path& folder, std::string_view connection_id,
    const ExternalAgentConnectionDescriptor& descriptor);

}  // namespace velmora::agent
