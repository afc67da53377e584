#include "platform/process/async_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

namespace velmora::process {
namespace {

async::Task<void> wait_both(async::TaskHandle<std::string> a, async::TaskHandle<std::string> b) {
  co_await a.wait();
  co_await b.wait();
}

bool cancelled(asio::cancellation_state state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The runner's body; runs on a strand, so its races and aborts never touch an operation that runs
// on another thread at the same time.
async::Task<std::expected<RunOutput, RunError>> run_on_strand(ChildCommand command,
                                                              RunOptions options) {
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto spawned = ProcessTree::spawn(command);
  if (!spawned) co_return std::unexpected(RunError{RunErrorKind::Spawn, spawned.error()});
  ProcessTree tree = std::move(*spawned);
  UniqueFd out = tree.take_stdout();
  if (!out) co_return std::unexpected(RunError{RunErrorKind::MissingPipe, "missing stdout pipe"});
  UniqueFd err = tree.take_stderr();
  if (!err) co_return std::unexpected(RunError{RunErrorKind::MissingPipe, "missing stderr pipe"});

  auto executor = co_await asio::this_coro::executor;
  auto out_pump = async::spawn_task(
      executor, pump_output(std::move(out), options.keep_bytes, options.chunk_bytes));
  auto err_pump = async::spawn_task(
      executor, pump_output(std::move(err), options.keep_bytes, options.chunk_bytes));

  auto waiting = wait_for_exit(tree);
  auto exited = co_await async::with_timeout(std::move(waiting), options.timeout);
  if (!exited || !*exited) {
    tree.kill_tree();
    auto reaping = wait_for_exit(tree);
    co_await std::move(reaping);
    out_pump.abort();
    err_pump.abort();
    if (!exited) co_return std::unexpected(RunError{RunErrorKind::TimedOut, "timed out"});
    co_return std::unexpected(RunError{RunErrorKind::Wait, exited->error()});
  }

  // A descendant may hold the pipes open after the child exited: wait for them only so long.
  auto draining = wait_both(out_pump, err_pump);
  bool drained = co_await async::with_timeout(std::move(draining), options.stream_grace);
  if (!drained) {
    tree.kill_tree();
    out_pump.abort();
    err_pump.abort();
  }
  RunOutput result;
  result.status = **exited;
  auto out_text = co_await out_pump.join();
  if (out_text) result.stdout_bytes = std::move(*out_text);
  auto err_text = co_await err_pump.join();
  if (err_text) result.stderr_bytes = std::move(*err_text);
  co_return result;  // dropping the tree ends whatever is left of it
}

}  // namespace

async::Task<std::expected<ExitStatus, std::string>> wait_for_exit(ProcessTree& tree) {
  if (auto status = tree.try_wait()) co_return *status;
  if (tree.pidfd() < 0) {
    // No pidfd (an old kernel): look again now and then.
    for (;;) {
      co_await async::sleep_for(std::chrono::milliseconds(20));
      if (auto status = tree.try_wait()) co_return *status;
      if (cancelled(co_await asio::this_coro::cancellation_state))
        co_return std::unexpected(std::string("wait for the child was cancelled"));
    }
  }
  int copy = ::fcntl(tree.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(os_error_text(errno));
  asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, copy);
  for (;;) {
    auto [ec] =
        co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, async::use_tuple);
    if (auto status = tree.try_wait()) co_return *status;
    if (ec) co_return std::unexpected(ec.message());
  }
}

async::Task<std::string> pump_output(UniqueFd pipe, std::size_t keep_bytes,
                                     std::size_t chunk_bytes) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::string kept;
  std::vector<char> buffer(chunk_bytes == 0 ? 4096 : chunk_bytes);
  for (;;) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) break;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), async::use_tuple);
    if (n > 0 && kept.size() < keep_bytes)
      kept.append(buffer.data(), std::min(n, keep_bytes - kept.size()));
    if (ec) break;  // the end of the stream, a read error or a cancel
  }
  co_return kept;
}

async::Task<std::expected<RunOutput, RunError>> run_captured_async(ChildCommand command,
                                                                   RunOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto on_strand =
      asio::co_spawn(strand, run_on_strand(std::move(command), options), asio::use_awaitable);
  co_return co_await std::move(on_strand);
}

std::expected<RunOutput, RunError> run_captured(ChildCommand command, RunOptions options) {
  asio::io_context io;
  std::expected<RunOutput, RunError> result =
      std::unexpected(RunError{RunErrorKind::Wait, "the runner did not finish"});
  asio::co_spawn(io, run_on_strand(std::move(command), options),
                 [&result](std::exception_ptr failure, std::expected<RunOutput, RunError> done) {
                   if (failure)
                     result = std::unexpected(
                         RunError{RunErrorKind::Wait, async::describe_task_failure(failure)});
                   else
                     result = std::move(done);
                 });
  io.run();
  return result;
}

}  // namespace velmora::process
