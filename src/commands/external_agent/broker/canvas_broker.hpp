#pragma once
// The Canvas broker: the loopback TCP server through which every canvas tool call of an agent
// passes. One request line per connection, one reply line back: listTools answers from the
// session's manifest; callTool becomes a pending call that the interface resolves.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/external_agent/broker/broker_host.hpp"
#include "commands/external_agent/broker/listener.hpp"
#include "commands/external_agent/broker/tuning.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "util/json.hpp"

namespace velmora {
class AppHandle;
}  // namespace velmora

namespace velmora::agent {

class ExternalAgentSession;

// Registers the listener with the application's executor and starts the accept loop, which keeps
// the host alive; "failed to start loopback broker: <error>" when the executor refuses the socket.
std::expected<void, std::string> launch_canvas_broker(LoopbackListener listener, AppHandle& app,
                                                      std::shared_ptr<BrokerHost> host,
                                                      BrokerTuning tuning);

// {"ok":true,"result":R}
Json broker_result_reply(Json result);
// The listTools reply for these tools, listed in ascending byte order of their names.
Json tool_list_reply(std::vector<ExternalAgentToolDefinition> tools);
// A reply as it goes on the wire: compact, every object's members in ascending byte order.
std::string broker_reply_text(const Json& reply);

ExternalAgentEvent new_tool_requested_event(const ExternalAgentSession& session,
                                            std::optional<std::string> turn_id, std::string call_id,
                                            ExternalAgentToolDefinition definition, Json input);

}  // namespace velmora::agent
