#include "commands/external_agent/session/supervision.hpp"

#include "commands/external_agent/programs/diagnostic.hpp"
#include "platform/process/async_process.hpp"

namespace velmora::agent {
namespace {

// Waits for the reader at most `limit`; past it the reader is cancelled (its pending read ends)
// and, as far as supervision is concerned, its output has ended.
async::Task<ReaderResult> settle_reader(async::TaskHandle<ReaderResult> reader, std::string label,
                                        std::chrono::milliseconds limit) {
  if (!co_await async::wait_or_abort(reader, limit)) {
    auto joined = co_await reader.join();
    (void)joined;
    co_return ReaderResult{};
  }
  co_return reader_task_outcome(label, co_await reader.join());
}

}  // namespace

ReaderResult reader_task_outcome(std::string_view label, async::TaskOutcome<ReaderResult> joined) {
  if (joined) return std::move(*joined);
  return std::unexpected(
      agent_error(AgentErrorCode::ProtocolError,
                  std::string(label) + " output task failed: " + joined.error().description));
}

async::Task<SupervisionOutcome> supervise_session(
    process::ProcessTree& tree, async::OneshotReceiver<std::monostate>& stop,
    async::TaskHandle<ReaderResult> reader, std::string label,
    std::chrono::milliseconds reader_wait_after_kill) {
  SupervisionOutcome outcome{ReaderResult{}, std::unexpected(std::string("not waited")), false,
                             false};
  auto wake = co_await supervision_wait(reader, stop, tree);
  if (std::holds_alternative<ReaderFinished>(wake)) {
    outcome.reader_result = reader_task_outcome(label, co_await reader.join());
    tree.kill_tree();
    outcome.exit_status = co_await process::wait_for_exit(tree);
    outcome.killed_after_reader = true;
    co_return outcome;
  }
  if (auto* exited = std::get_if<ChildExited>(&wake)) {
    outcome.exit_status = std::move(exited->status);
  } else {
    outcome.stop_requested = true;
  }
  // The direct child is gone or about to be: end whatever else of its tree still runs, so that
  // nothing keeps the output pipe open, then let the reader finish what is left in it.
  tree.kill_tree();
  if (outcome.stop_requested) outcome.exit_status = co_await process::wait_for_exit(tree);
  outcome.reader_result = co_await settle_reader(reader, label, reader_wait_after_kill);
  co_return outcome;
}

void release_session_process(ExternalAgentSession& session, std::string_view process_name) {
  auto released = session.io->supervisor.with([&](std::optional<SupervisionHandle>& handle) {
    std::optional<SupervisionHandle> out;
    if (handle && handle->name == process_name) out = std::exchange(handle, std::nullopt);
    return out;
  });
  // The handle (and with it the stop sender and finished receiver) goes here, outside the lock.
}

std::expected<SessionPipes, ExternalAgentError> take_session_pipes(process::ProcessTree& tree,
                                                                   std::string_view label) {
  auto missing = [&](std::string_view stream) {
    return agent_failure(AgentErrorCode::ProcessError,
                         std::string(label) + " " + std::string(stream) + " pipe is unavailable.");
  };
  SessionPipes pipes{tree.take_stdin(), tree.take_stdout(), tree.take_stderr()};
  if (!pipes.input) return missing("stdin");
  if (!pipes.output) return missing("stdout");
  if (!pipes.errors) return missing("stderr");
  return pipes;
}

}  // namespace velmora::agent
