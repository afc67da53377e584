/*
 * Runs short agent commands to completion and drains the output pipes of session children, keeping
 * a bounded number of bytes. Raw bytes become text only after reading ends, and session error
 * output is also redacted and shortened before anyone sees it. A session starts the collector as a
 * task and later hands its handle back to get the text within a time limit.
 */
#include "commands/external_agent/programs/diagnostic.hpp"

#include "commands/external_agent/protocol/guards.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {

async::Task<std::expected<DiagnosticOutput, std::string>> run_diagnostic_command(
    process::ChildCommand command) {
  process::RunOptions options;
  options.timeout = kDiagnosticCommandTimeout;
  options.keep_bytes = kMaxPumpKeptBytes;
  options.chunk_bytes = kPumpChunkBytes;
  options.stream_grace = kDiagnosticStreamGrace;
  auto running = process::run_captured_async(std::move(command), options);
  auto run = co_await std::move(running);
  if (!run) {
    // Only a timeout gets a fixed text that callers can compare with; other failures pass on their
    // own message.
    if (run.error().kind == process::RunErrorKind::TimedOut)
      co_return std::unexpected(std::string(kDiagnosticTimedOut));
    co_return std::unexpected(run.error().message);
  }
  DiagnosticOutput out;
  // The byte limit can cut a multi-byte character in half, so decoding has to tolerate a broken
  // end.
  out.stdout_text = utf8::decode_lossy(run->stdout_bytes);
  out.stderr_text = utf8::decode_lossy(run->stderr_bytes);
  // A non-zero exit or a fatal signal still returns a value, not an error, so callers must check
  // these two fields.
  out.success = run->success();
  out.signal = run->status.signal;
  co_return out;
}

async::Task<std::string> pump_process_output(process::UniqueFd pipe) {
  return process::pump_output(std::move(pipe), kMaxPumpKeptBytes, kPumpChunkBytes);
}

async::Task<std::string> collect_session_stderr(process::UniqueFd pipe) {
  auto pumping = process::pump_output(std::move(pipe), kMaxSessionStderrKeptBytes, kPumpChunkBytes);
  std::string bytes = co_await std::move(pumping);
  // Redaction comes before the cut, since cutting first could leave part of a secret that is no
  // longer recognised.
  co_return truncate_agent_text(redact_agent_text(utf8::decode_lossy(bytes)),
                                kMaxSessionStderrChars);
}

async::Task<std::string> collected_session_stderr(async::TaskHandle<std::string> collector,
                                                  std::chrono::milliseconds limit) {
  (void)co_await async::wait_or_abort(collector, limit);
  // A collector that ended without a value gives empty text, the same as a child that wrote
  // nothing.
  auto joined = co_await collector.join();
  co_return joined ? std::move(*joined) : std::string();
}

}  // namespace velmora::agent
