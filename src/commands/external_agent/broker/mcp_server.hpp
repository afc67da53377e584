#pragma once
// The bridge's MCP server: JSON-RPC 2.0, one message per line on standard input, one reply per
// line on standard output, strictly one message at a time. Handshake and ping are answered here;
// the tool list and tool calls go to the broker.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "commands/external_agent/broker/client.hpp"
#include "util/json.hpp"

namespace velmora::agent {

inline constexpr std::string_view kDefaultMcpProtocolVersion = "2025-06-18";

Json jsonrpc_result(Json id, Json result);
Json jsonrpc_error(Json id, std::int64_t code, std::string_view message);

// Serves until the input ends (success) or a read or write fails (its text).
std::expected<void, std::string> serve_mcp_stdio(const McpBridgeConfig& config, int input_fd = 0,
                                                 int output_fd = 1);

}  // namespace velmora::agent
