#pragma once
// The interface's side of a broker tool call: its answer to a waiting call, and the replay of the
// current connection's waiting calls.
#include <cstdint>
#include <expected>

#include "commands/external_agent/broker/broker_host.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/records.hpp"

namespace velmora {
class AppHandle;
}  // namespace velmora

namespace velmora::agent {

// Hands the resolution to the waiting broker connection and announces it with a toolResolved
// event. An approved result whose reply would not reach the agent whole is refused, and the call
// stays pending.
std::expected<void, ExternalAgentError> external_agent_resolve_tool_call(
    BrokerHost& host, AppHandle& app, const ExternalAgentResolveToolCallRequest& request);

// Sends the toolRequested events of the current connection's waiting calls again; their number.
std::uint64_t replay_external_agent_pending_tool_calls(BrokerHost& host, AppHandle& app);

}  // namespace velmora::agent
