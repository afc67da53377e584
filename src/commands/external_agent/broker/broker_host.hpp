#pragma once
// What the broker and the tool-call resolution use of the agent family's state that owns them: the
// sessions by id, the tool calls that wait for the interface and the open connection. The
// family's managed state is the one host.
#include <memory>
#include <optional>
#include <string>

namespace velmora::agent {

class ExternalAgentSession;
class PendingToolCalls;

class BrokerHost {
 public:
  virtual std::shared_ptr<ExternalAgentSession> find_session(const std::string& id) const = 0;
  virtual PendingToolCalls& pending_tool_calls() = 0;
  // The session id of the one managed connection that is currently open.
  virtual std::optional<std::string> current_connection() const = 0;

 protected:
  ~BrokerHost() = default;
};

}  // namespace velmora::agent
