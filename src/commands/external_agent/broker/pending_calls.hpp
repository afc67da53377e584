#pragma once
// The tool calls that wait for the interface, for all sessions, keyed by call id. Whoever takes an
// entry out owns its reply sender: the resolution, the session close, or the broker's own deadline.
// The lock is held for one insert, look-up or removal at a time, never across a wait.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "util/async.hpp"

namespace velmora::agent {

struct PendingToolCall {
  std::string session_id;
  ExternalAgentEvent event;  // the toolRequested event that announced the call
  async::OneshotSender<ExternalAgentToolResolution> reply;
};

class PendingToolCalls {
 public:
  // Inserts (replacing an entry with the same id) unless the call's session already has
  // `per_session_limit` calls waiting; whether it did.
  bool insert_within(std::string call_id, PendingToolCall call, std::size_t per_session_limit);
  // Removes and returns the entry.
  std::optional<PendingToolCall> take(const std::string& call_id);
  // Removes the entry of a call whose agent has stopped waiting (its connection closed) and
  // remembers it for a while, so that a later resolution can say so.
  void abandon(const std::string& call_id);

  enum class Claim { Taken, OtherSession, Missing, Abandoned };
  // Removes the entry only when it belongs to `session_id`.
  Claim take_for_session(const std::string& call_id, std::string_view session_id,
                         std::optional<PendingToolCall>& out);
  // Copies of the toolRequested events of one session's calls.
  std::vector<ExternalAgentEvent> events_of(std::string_view session_id) const;
  // The call ids of one session's calls.
  std::vector<std::string> ids_of(std::string_view session_id) const;
  bool contains(const std::string& call_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PendingToolCall> calls_;
  // Abandoned call id -> its session id, the oldest forgotten first past
  // kMaxRememberedAbandonedCalls.
  std::map<std::string, std::string> abandoned_;
  std::deque<std::string> abandoned_order_;
};

// The resolution every waiting call of a closed session receives.
ExternalAgentToolResolution session_closed_resolution();

// Answers every waiting call of the session with the closing denial (the session close does this
// once the session is out of the registry). Calls resolved meanwhile are skipped.
void deny_session_tool_calls(PendingToolCalls& calls, std::string_view session_id);

}  // namespace velmora::agent
