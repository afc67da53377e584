#pragma once
// Supervision of a session's agent process (the Codex app-server, or one Claude Code turn): wait
// for the first of the output reader ending, a stop request and the process exiting, end the
// tree where it may still run, wait for the reader and report how it all ended.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "commands/external_agent/session/session_io.hpp"
#include "platform/process/process_tree.hpp"
#include "util/async.hpp"

namespace velmora::agent {

struct SupervisionOutcome {
  ReaderResult reader_result;
  std::expected<process::ExitStatus, std::string> exit_status;
  bool stop_requested = false;       // the stop signal decided
  bool killed_after_reader = false;  // the reader ended first; the tree was ended afterwards
};

// The reader task's own result, or protocol_error "<label> output task failed: <reason>" when
// the task threw or was cancelled.
ReaderResult reader_task_outcome(std::string_view label, async::TaskOutcome<ReaderResult> joined);

// Waits (reader first, then stop, then exit, tested in that order on every wake-up) and ends the
// tree when the reader or the stop decided. Once the tree is killed it waits for the reader at
// most `reader_wait_after_kill`, then cancels it: a descendant that left the tree and still holds
// the output pipe cannot keep the supervision (and the session's close) waiting. Never fails.
async::Task<SupervisionOutcome> supervise_session(process::ProcessTree& tree,
                                                  async::OneshotReceiver<std::monostate>& stop,
                                                  async::TaskHandle<ReaderResult> reader,
                                                  std::string label,
                                                  std::chrono::milliseconds reader_wait_after_kill);

// The three pipes of a freshly spawned session child.
struct SessionPipes {
  process::UniqueFd input, output, errors;
};
// Takes them from the tree; process_error "<label> stdin pipe is unavailable." (stdout, stderr)
// for the first one missing, in which case dropping the tree ends the child.
std::expected<SessionPipes, ExternalAgentError> take_session_pipes(process::ProcessTree& tree,
                                                                   std::string_view label);

// Drops the session's supervision handle when it still names this process (a newer process's
// handle stays).
void release_session_process(ExternalAgentSession& session, std::string_view process_name);

}  // namespace velmora::agent
