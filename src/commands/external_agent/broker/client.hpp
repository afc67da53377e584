#pragma once
// The bridge side of the broker protocol: one loopback TCP connection per request, one JSON line
// each way. Blocking: the bridge handles one message at a time on one thread.
#include <cstddef>
#include <expected>
#include <string>

#include "commands/external_agent/broker/canvas_broker.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "util/json.hpp"

namespace velmora::agent {

// What the bridge keeps for its whole run.
struct McpBridgeConfig {
  std::string broker_address;
  std::string capability_token;
  std::string session_id;
};

// Sends the request (action and, for a tool call, name and input) with the config's token and
// session id; the reply's result (null when it has none) or the error text.
std::expected<Json, std::string> call_agent_broker(const McpBridgeConfig& config, Json request);

}  // namespace velmora::agent
