#pragma once
// Waiting for and talking to child processes from coroutine tasks, and the bounded runner.
//
//   auto run = co_await run_captured_async(cmd, {.timeout = std::chrono::seconds(6)});
//   // blocking form (for the blocking pool): run_captured(cmd, options)
//
// The runner starts the command with standard input on /dev/null and both output streams piped,
// drains both pipes in pieces (keeping at most `keep_bytes` of each and discarding the rest, so
// the child never blocks on a full pipe) and waits for the direct child to exit:
//   - within the time limit: it waits at most `stream_grace` more for the pipes to reach their
//     end (a grandchild that keeps them open cannot hold the caller), then kills the tree and
//     returns what was read with the exit status;
//   - past the limit: it kills the tree, reaps the child and fails with RunErrorKind::TimedOut.
// In every case the whole tree is killed before the runner returns (or when the caller abandons
// the task).
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "platform/process/process_tree.hpp"
#include "util/async.hpp"

namespace velmora::process {

// Waits without blocking a thread until the direct child has exited, and reaps it. Fails with a
// text when the wait cannot be made (or was cancelled).
async::Task<std::expected<ExitStatus, std::string>> wait_for_exit(ProcessTree& tree);

// Reads a pipe to its end (or its first read error) in pieces of at most `chunk_bytes`, keeping
// the first `keep_bytes` bytes and discarding the rest. Cancelling it ends it with what it kept.
async::Task<std::string> pump_output(UniqueFd pipe, std::size_t keep_bytes,
                                     std::size_t chunk_bytes = 4096);

struct RunOptions {
  std::chrono::milliseconds timeout{6000};
  std::size_t keep_bytes = 32768;  // per stream
  std::size_t chunk_bytes = 4096;
  std::chrono::milliseconds stream_grace{1000};  // wait for the pipes after a timely exit
};

struct RunOutput {
  std::string stdout_bytes;  // raw bytes, at most keep_bytes
  std::string stderr_bytes;
  ExitStatus status;
  bool success() const { return status.success(); }
};

enum class RunErrorKind { Spawn, MissingPipe, Wait, TimedOut };
struct RunError {
  RunErrorKind kind;
  std::string message;  // the OS error text, "missing stdout pipe", ... or "timed out"
};

async::Task<std::expected<RunOutput, RunError>> run_captured_async(ChildCommand command,
                                                                   RunOptions options);

// The same on the calling thread (which it blocks), on an event loop of its own.
std::expected<RunOutput, RunError> run_captured(ChildCommand command, RunOptions options = {});

}  // namespace velmora::process
