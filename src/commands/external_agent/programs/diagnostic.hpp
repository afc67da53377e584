#pragma once
// Short agent commands with captured output (the probes), the output pumps of session children
// and the order in which a session's supervisor watches its child.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/external_agent/protocol/limits.hpp"
#include "platform/process/async_process.hpp"
#include "util/async.hpp"

namespace velmora::agent {

struct DiagnosticOutput {
  std::string stdout_text;  // first 32,768 bytes, decoded as UTF-8 with replacements
  std::string stderr_text;
  bool success = false;       // exit code 0
  std::optional<int> signal;  // the signal that ended the command, when it did not exit
};

inline constexpr std::string_view kDiagnosticTimedOut = "diagnostic command timed out";

// Runs a command built by the caller (program, arguments, environment) with standard input on
// /dev/null, both outputs captured and a 6-second bound. Fails with the spawn error's text,
// "missing stdout pipe", "missing stderr pipe", the wait error's text or kDiagnosticTimedOut. The
// whole tree is ended before it returns.
async::Task<std::expected<DiagnosticOutput, std::string>> run_diagnostic_command(
    process::ChildCommand command);

// The first 32,768 bytes of a child's output pipe (the rest is read and dropped).
async::Task<std::string> pump_process_output(process::UniqueFd pipe);

// A session child's standard error for diagnostics: the first 8,192 bytes, decoded, redacted and
// cut to 1,024 characters (a cut text ends with "...[truncated]"). Never fails.
async::Task<std::string> collect_session_stderr(process::UniqueFd pipe);
// What that collector gathered once the child is gone, waiting for it at most `limit`: a
// descendant that left the tree may hold the pipe open, and then the collector is stopped with
// what it has read so far.
async::Task<std::string> collected_session_stderr(async::TaskHandle<std::string> collector,
                                                  std::chrono::milliseconds limit);

// Ends the tree without waiting.
inline void kill_process_tree(process::ProcessTree& tree) {
  tree.kill_tree();
}

// What woke a session's supervisor first, checked in this fixed order on every wake-up:
// the reader task finished, the stop signal fired (or its sender was dropped), the child exited.
struct ReaderFinished {};
struct StopSignalled {
  bool sender_dropped = false;
};
struct ChildExited {
  std::expected<process::ExitStatus, std::string> status;
};
using SupervisionWake = std::variant<ReaderFinished, StopSignalled, ChildExited>;

// Waits for the first of the three. The reader's outcome stays in its handle; a fired stop
// signal is taken from its receiver.
template <class ReaderResult>
async::Task<SupervisionWake> supervision_wait(async::TaskHandle<ReaderResult> reader,
                                              async::OneshotReceiver<std::monostate>& stop,
                                              process::ProcessTree& tree);

}  // namespace velmora::agent

#include "commands/external_agent/programs/supervision_impl.hpp"
