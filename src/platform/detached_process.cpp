#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/end_signals.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/process/program_search.hpp"

namespace velmora {
namespace {

using process::os_error_text;

void close_fds_from(unsigned first, unsigned last) {
  if (first <= last) ::syscall(SYS_close_range, first, last, 0);
}

// A bare program name is looked up in PATH here, before the fork, where that is safe to do. One
// that is not found fails here too: execv would take the bare name as a file of the working folder.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  auto found = process::find_program(path != nullptr ? path : "/usr/bin:/bin", program);
  if (!found) return std::nullopt;
  return found->string();
}

}  // namespace

std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  const auto resolved = resolve_program(program);
  if (!resolved) return std::unexpected(os_error_text(ENOENT));
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(os_error_text(error));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. The program gets none of this process's signal
    // state: the calling thread may hold the end signals blocked.
    reset_signals_for_exec();
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    const unsigned keep = static_cast<unsigned>(report[1]);
    close_fds_from(3, keep - 1);
    close_fds_from(keep + 1, ~0U);
    ::execv(resolved->c_str(), argv.data());
    int error = errno;
    ssize_t ignored = ::write(report[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(os_error_text(error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("the program could not be started"));
  return {};
}

}  // namespace velmora
