#include "commands/dreamina/cli_process.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <tuple>

#include "commands/dreamina/cli_runs.hpp"
#include "commands/dreamina/limits.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::dreamina {
namespace {

// Reads both pipes as data arrives until both have reached their end, so that a child filling
// one pipe is never stalled while the other is read.
// What arrives is kept where the application's end can read it while the run goes on.
void drain(process::UniqueFd out, process::UniqueFd err, PrintedSoFar& printed) {
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<char, kCliReadChunkBytes> buffer;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        printed.append(i == 1, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of the stream (or a read error)
      }
    }
  }
}

// Blocks until the direct child has exited, without reaping it: while it is not reaped, its
// process group cannot be reused, so a kill from the live runs never reaches a stranger.
void wait_for_exit_unreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<CliProcessOutput, std::string> run_cli_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const process::Environment& environment, DreaminaRuns& runs) {
  process::ChildCommand command;
  // A tool found through an empty PATH entry is a path in the working folder, never a name to
  // look up.
  command.program = program.is_relative() ? std::filesystem::path(".") / program : program;
  command.args = args;
  command.environment = environment;
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;

  auto tree = process::ProcessTree::spawn(command);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto* live = &*tree;
  auto printed = std::make_shared<PrintedSoFar>();
  auto id = runs.add(describe_dreamina_run(args), printed, [live] { live->kill_tree(); });
  if (!id) tree->kill_tree();  // the application is ending

  drain(tree->take_stdout(), tree->take_stderr(), *printed);
  wait_for_exit_unreaped(tree->pid());
  if (id) runs.remove(*id);
  CliProcessOutput output;
  std::tie(output.stdout_bytes, output.stderr_bytes) = printed->take();
  auto status = tree->wait();
  output.exit_code = status.code ? *status.code : 128 + status.signal.value_or(0);
  return output;
}

}  // namespace velmora::dreamina
