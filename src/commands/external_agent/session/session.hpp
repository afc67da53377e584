#pragma once
// ExternalAgentSession: the in-memory record of one agent that may call canvas tools, either a
// managed session (a Codex or Claude Code process this application runs) or a connection session
// (an agent the user runs, reaching the application through the MCP bridge). Shared by the
// registry and by every task working for the session; never written to disk. What the session's
// tasks wait on (the Codex input and its lock, the turn gate, the pending requests, the
// supervision handle) is its coroutine part, `io`, declared in session_io.hpp.
//
// Guards: the fields that are only read or replaced in one step sit behind blocking locks that
// are never held across a wait; the Codex input writer and the supervision handle, whose holders
// wait while holding them, sit behind async locks; the counters and flags are atomics.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "commands/external_agent/protocol/runtime.hpp"
#include "commands/external_agent/session/staged_attachments.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "util/poisonable.hpp"

namespace velmora::agent {

// What every child process of the session gets as STORYBOARD_EXTERNAL_AGENT_BROKER, _TOKEN and
// _SESSION.
using BrokerEnvironment = AgentBrokerEnv;
using ToolManifest = std::map<std::string, ExternalAgentToolDefinition>;

// A value behind a blocking lock held only for the copy in or out.
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct SessionIo;

// What the creator fills in; the rest (id, token, times, counters) is made at creation.
struct ExternalAgentSessionInit {
  ExternalAgentRuntime runtime = ExternalAgentRuntime::Codex;
  AgentCliCommand cli;
  std::optional<std::string> model;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::filesystem::path> descriptor_path;
  std::vector<ExternalAgentToolDefinition> tools;  // already validated
  std::optional<SessionWorkspace> workspace;
  std::optional<std::string> provider_session_id;
  bool is_connection = false;
  bool resumed = false;
  std::string id;  // empty: a new version-4 UUID
  // A connection makes its token and its clock reading before the record, because its
  // descriptor file, written first, holds them.
  std::string capability_token;                // empty: a new one
  std::optional<std::uint64_t> clock_reading;  // empty: the system clock
};

class ExternalAgentSession {
 public:
  ExternalAgentSession(ExternalAgentSessionInit init, std::string broker_address,
                       std::unique_ptr<SessionIo> io);
  ExternalAgentSession(const ExternalAgentSession&) = delete;
  ExternalAgentSession& operator=(const ExternalAgentSession&) = delete;
  ~ExternalAgentSession();

  const std::string id;
  const ExternalAgentRuntime runtime;
  const std::string capability_token;  // a credential: never in events, replies or logs
  const BrokerEnvironment broker_environment;
  const AgentCliCommand cli;
  const std::optional<std::string> model;
  const std::optional<std::string> project_id;
  const std::optional<std::string> project_name;
  const std::optional<std::filesystem::path> descriptor_path;
  const ToolManifest tool_manifest;
  const std::uint64_t expires_at;
  const std::uint64_t created_at;
  const bool is_connection;

  // Empty once the session has closed (a temporary workspace is deleted then).
  Poisonable<std::optional<SessionWorkspace>> workspace;
  Guarded<std::optional<std::string>> provider_session_id;
  Guarded<std::optional<std::string>> active_turn_id;
  // Turn id -> the temporary folder of its staged images; a folder is deleted when its entry is
  // removed, replaced or cleared (register_turn_attachments, release_turn_attachments).
  Guarded<std::map<std::string, std::filesystem::path>> turn_attachments;
  // Codex: ids of turns that "turn/completed" ended, so that a turn command that learns its id
  // only after the turn was over does not mark the session busy again.
  Guarded<std::vector<std::string>> completed_turn_ids;

  // What the session's tasks wait on (session_io.hpp); made with the record, never replaced.
  const std::unique_ptr<SessionIo> io;

  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> first_activity_at{0};
  std::atomic<std::uint64_t> last_activity_at{0};
  std::atomic<std::uint64_t> call_count{0};
  std::atomic<bool> closed{false};
  // Set by a cancel before it interrupts the running turn: the cancel reports the end of the turn
  // itself, so the interrupted turn's own end is not reported a second time.
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> resumed;

  // True when the session is open, not expired at `now_ms`, and both texts equal its id and
  // token (lengths first, then every byte, in constant time).
  bool accepts_capability(std::string_view session_id, std::string_view token,
                          std::uint64_t now_ms) const;
  // Stamps an accepted request: the first activity once (from 0), the last every time.
  void note_activity(std::uint64_t now_ms);
  // Counts a tool call when the tool is in the manifest (exact name); whether it is.
  bool count_call(std::string_view tool_name);
  // Sets `closed`; true only for the first call.
  bool mark_closed();

 private:
  ExternalAgentSession(ExternalAgentSessionInit&& init, std::string broker_address,
                       std::unique_ptr<SessionIo> io, std::uint64_t clock_reading);
};

// A copy of the session's workspace path; session_not_found once the session has closed.
std::expected<std::filesystem::path, ExternalAgentError> lookup_session_workspace(
    ExternalAgentSession& session);

// Keeps the turn's attachment folder under the turn id (a folder already registered under that id
// is deleted); nothing without attachments.
void register_turn_attachments(ExternalAgentSession& session, const std::string& turn_id,
                               std::optional<StagedAttachments> staged);
// Removes the turn's entry and deletes its folder; nothing without a turn id or an entry.
void release_turn_attachments(ExternalAgentSession& session,
                              const std::optional<std::string>& turn_id);
// Deletes every registered folder.
void clear_turn_attachments(ExternalAgentSession& session);

// Codex: notes that a turn has ended (at most the last 16 ids are kept) / whether it has.
void note_completed_turn(ExternalAgentSession& session, const std::string& turn_id);
bool turn_completed(ExternalAgentSession& session, const std::string& turn_id);

// True when two texts are equal, compared over every byte whatever the first difference.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace velmora::agent
