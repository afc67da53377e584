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
  // Removes every entry, of every session.
  std::vector<PendingToolCall> take_all();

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

// What the broker answers a tool call with once the application has begun to close: the calls
// that wait then, and the calls that arrive later.
inline constexpr std::string_view kToolCallClosingRefusal =
    "The Canvas tool call was not performed: the application is closing and takes no new commands.";

// Lets go of every waiting call, of connections and managed sessions alike, as the application
// begins to close: each broker connection then answers its agent with kToolCallClosingRefusal at
// once instead of waiting for a page that will not answer any more. How many there were.
std::size_t refuse_tool_calls_as_the_application_closes(PendingToolCalls& calls);

}  // namespace velmora::agent
