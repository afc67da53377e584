#pragma once
// Child processes as killable trees.
//
// The direct child is the tree's guard (process_guard.hpp), which starts the program: the guard
// leads a session of its own, every process the program starts, at any depth and wherever it moves
// (setsid, a double fork), ends with the tree, and the whole tree ends when the application goes,
// however it goes (all children are started from one long-lived spawner thread, whose end the
// guard learns through PR_SET_PDEATHSIG). The program sees only file descriptors 0, 1 and 2 and
// only the environment given in its ChildCommand; its exit code or signal is the guard's. Dropping
// a ProcessTree kills the whole tree and reaps the direct child, so nothing it started outlives its
// owner.
//
//   ChildCommand cmd{.program = "sh", .args = {"-c", "echo hi"}, .environment = {{"PATH", ...}}};
//   auto tree = ProcessTree::spawn(cmd);        // or run_captured() for a bounded run
//
// See async_process.hpp for waiting without blocking a thread, pumping the output pipes and the
// bounded runner with a time limit.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::process {

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a standard stream of the child is connected to.
enum class Stdio { Null, Pipe };

struct ChildCommand {
  // An absolute path, or a bare name looked up in the PATH of `environment` (only its absolute
  // entries). A relative path with a slash is taken relative to this process's working folder.
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  // Exactly the environment of the child, in this order; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::filesystem::path> working_dir;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // The program's descendants stay when it ends, until the tree is released or the application
  // ends (a tool that leaves a serving process behind). Its exit is reported all the same.
  bool keep_descendants = false;

  // Sets (or replaces) one variable of the environment.
  void set_env(std::string name, std::string value);
  // The value of a variable of the environment, if set.
  const std::string* env(std::string_view name) const;
};

// How the direct child ended.
struct ExitStatus {
  std::optional<int> code;    // its exit code, when it exited
  std::optional<int> signal;  // the signal that ended it, when it was killed
  bool success() const { return code == 0; }
  std::string describe() const;  // "exit status: 3", "signal: 9 (SIGKILL)"
};

// "<strerror text> (os error <n>)", the form in which operating-system errors are reported.
std::string os_error_text(int error_number);

// One write(2) to a pipe with SIGPIPE held back on the calling thread, so a reader that has gone
// makes it fail with EPIPE instead of ending this process. The bytes written, or -1 with errno.
ssize_t write_holding_sigpipe(int fd, const char* data, std::size_t size);
// Writes every byte that way, continuing partial writes; the OS error text when a write fails or
// makes no progress.
std::expected<void, std::string> write_all_holding_sigpipe(int fd, std::string_view bytes);

// Whether `path` is a regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The program's absolute path, resolved against the PATH of `environment`; an OS error text
// when there is no such executable.
std::expected<std::filesystem::path, std::string> resolve_program(
    const std::filesystem::path& program,
    const std::vector<std::pair<std::string, std::string>>& environment);

class ProcessTree {
 public:
  // Starts the command. Fails with the operating system's error text (for example for a missing
  // program or working folder); a failed start leaves no process behind.
  static std::expected<ProcessTree, std::string> spawn(const ChildCommand& command);

  ProcessTree(ProcessTree&& other) noexcept;
  ProcessTree& operator=(ProcessTree&& other) noexcept;
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  // Kills the tree and reaps the direct child.
  ~ProcessTree();

  pid_t pid() const { return pid_; }  // the guard's
  // A pidfd of the direct child (readable once it has exited), -1 when none.
  int pidfd() const { return pidfd_.get(); }
  // Readable once the program has ended (the pidfd, or for a kept tree the status pipe).
  int exit_fd() const { return status_pipe_ ? status_pipe_.get() : pidfd_.get(); }

  // The parent's ends of the piped standard streams (empty when not piped or already taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  void close_stdin() { stdin_.reset(); }

  // Asks the guard to kill every process of the tree, then end; never waits.
  void kill_tree() noexcept;
  // The exit status when the direct child has ended (it is reaped then); nothing while it runs.
  std::optional<ExitStatus> try_wait();
  // Closes the child's standard input, then blocks until the direct child has ended.
  ExitStatus wait();
  // The status once the child was reaped.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  ProcessTree() = default;
  void release() noexcept;
  void read_reported_status(bool block);
  // Reaps the guard (waitpid with these flags) and takes its status unless one is known.
  void reap_guard(int flags) noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  UniqueFd status_pipe_;  // kept trees: the program's status, written by the guard
  bool guard_reaped_ = false;
};

}  // namespace velmora::process
