#include "platform/process/process_tree.hpp"

#include <sys/mman.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/process/process_guard.hpp"
#include "platform/process/program_search.hpp"

namespace velmora::process {
namespace fs = std::filesystem;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ChildCommand::set_env(std::string name, std::string value) {
  for (auto& [key, current] : environment)
    if (key == name) {
      current = std::move(value);
      return;
    }
  environment.emplace_back(std::move(name), std::move(value));
}

const std::string* ChildCommand::env(std::string_view name) const {
  for (const auto& [key, value] : environment)
    if (key == name) return &value;
  return nullptr;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev)
                  : fmt::format("signal: {}", *signal);
  }
  return "unknown exit status";
}

std::string os_error_text(int error_number) {
  return fmt::format(
      "{} (os error {})",
      strerrordesc_np(error_number) ? strerrordesc_np(error_number) : "Unknown error",
      error_number);
}

ssize_t write_holding_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    // Take the signal the failed write raised before the mask goes back.
    timespec none{};
    while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

std::expected<void, std::string> write_all_holding_sigpipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write_holding_sigpipe(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) return std::unexpected(os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// waitpid, again when a signal interrupted it: the reaped id, 0 (WNOHANG, still running) or -1.
pid_t wait_for(pid_t pid, int& raw, int flags) {
  pid_t got;
  do {
    got = ::waitpid(pid, &raw, flags);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Every child is forked from this one thread, which lives as long as the process: the parent-death
// signal of a child fires when the thread that forked it ends, and pool threads come and go.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static auto* spawner = new SpawnerThread();  // never destroyed: children may outlive main()
    return *spawner;
  }

  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reports errno to the parent through the error pipe and ends the child. Async-signal-safe.
[[noreturn]] void child_fail(int error_pipe) {
  int e = errno;
  ssize_t ignored = ::write(error_pipe, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls until execve, which starts this
// executable again as the tree's guard (see process_guard.hpp).
[[noreturn]] void child_main(pid_t parent, int stdin_fd, int stdout_fd, int stderr_fd,
                             int error_pipe, int program_fd, int status_fd, const char* working_dir,
                             char* const* argv) {
  if (::setsid() < 0) child_fail(error_pipe);
  // The guard waits for these; the parent-death signal stays pending until it does.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fail(error_pipe);
  if (::getppid() != parent) ::_exit(127);  // the starter already went
  // Out of the way of 0 to 4 first, then into place.
  int errors = ::fcntl(error_pipe, F_DUPFD, 10);
  if (errors < 0) child_fail(error_pipe);
  int program = ::fcntl(program_fd, F_DUPFD, 10);
  if (program < 0) child_fail(errors);
  int status = status_fd >= 0 ? ::fcntl(status_fd, F_DUPFD, 10) : -1;
  if (status_fd >= 0 && status < 0) child_fail(errors);
  if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(stderr_fd, 2) < 0)
    child_fail(errors);
  if (::dup2(errors, kGuardErrorFd) < 0 || ::dup2(program, kGuardProgramFd) < 0) child_fail(errors);
  if (status >= 0 ? ::dup2(status, kGuardStatusFd) < 0
                  : ::close(kGuardStatusFd) < 0 && errno != EBADF)
    child_fail(errors);
  if (working_dir != nullptr && ::chdir(working_dir) != 0) child_fail(errors);
  // Every other descriptor closes at execve (the error pipe stays usable until then).
  if (::close_range(kGuardStatusFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(errors);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  ::execve("/proc/self/exe", argv, environ);
  child_fail(kGuardErrorFd);
}

// An unnamed memory file holding the program's record for the guard, read from its start.
std::expected<UniqueFd, int> program_record_fd(const std::string& record) {
  UniqueFd fd(::memfd_create(kGuardProgramName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(errno);
  for (std::size_t at = 0; at < record.size();) {
    ssize_t n = ::write(fd.get(), record.data() + at, record.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(n < 0 ? errno : EIO);
    at += static_cast<std::size_t>(n);
  }
  // The seals mark the record as the spawner's own: the guard takes no other.
  if (::fcntl(fd.get(), F_ADD_SEALS, kGuardProgramSeals) != 0) return std::unexpected(errno);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  return fd;
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool holds_nul_byte(const ChildCommand& command) {
  if (holds_nul(command.program.native())) return true;
  if (command.working_dir && holds_nul(command.working_dir->native())) return true;
  for (const auto& arg : command.args)
    if (holds_nul(arg)) return true;
  for (const auto& [key, value] : command.environment)
    if (holds_nul(key) || holds_nul(value)) return true;
  return false;
}

}  // namespace

std::expected<fs::path, std::string> resolve_program(
    const fs::path& program, const std::vector<std::pair<std::string, std::string>>& environment) {
  if (program.empty()) return std::unexpected(os_error_text(ENOENT));
  if (program.native().find('/') != std::string::npos) {
    fs::path absolute = program.is_absolute() ? program : fs::absolute(program);
    return absolute;
  }
  const std::string* path_value = nullptr;
  for (const auto& [key, value] : environment)
    if (key == "PATH") path_value = &value;
  if (path_value != nullptr)
    if (auto found = find_program(*path_value, program.native())) return std::move(*found);
  return std::unexpected(os_error_text(ENOENT));
}

std::expected<ProcessTree, std::string> ProcessTree::spawn(const ChildCommand& command) {
  // Every text reaches the child as a string that a NUL byte ends: one inside a text would cut it
  // there, and in the guard's record its rest would become another argument or variable.
  if (holds_nul_byte(command)) return std::unexpected(os_error_text(EINVAL));
  auto path = resolve_program(command.program, command.environment);
  if (!path) return std::unexpected(path.error());

  // Everything the child needs is built before the fork.
  std::vector<std::string> arg_texts;
  arg_texts.push_back(command.program.native());
  for (const auto& a : command.args) arg_texts.push_back(a);
  std::vector<std::string> env_texts;
  for (const auto& [key, value] : command.environment) env_texts.push_back(key + "=" + value);
  std::string guard_name = "velmora-process-guard";
  std::string guard_flag(kProcessGuardFlag);
  std::string guard_keep(kProcessGuardKeep);
  std::vector<char*> guard_argv = {guard_name.data(), guard_flag.data(), nullptr, nullptr};
  if (command.keep_descendants) guard_argv[2] = guard_keep.data();

  int setup_error = 0;
  auto fail = [&setup_error](int e) {
    setup_error = e;
    return std::unexpected(os_error_text(e));
  };
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(errno);
  Pipe in, out, err;
  auto piped = [&](Stdio mode, Pipe& p) -> int {
    if (mode == Stdio::Null) return 0;
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    return 0;
  };
  if (int e = piped(command.stdin_mode, in)) return fail(e);
  if (int e = piped(command.stdout_mode, out)) return fail(e);
  if (int e = piped(command.stderr_mode, err)) return fail(e);
  auto error_pipe = make_pipe();
  if (!error_pipe) return fail(error_pipe.error());
  auto program_fd = program_record_fd(guard_program_record(*path, arg_texts, env_texts));
  if (!program_fd) return fail(program_fd.error());
  Pipe status_pipe;
  if (command.keep_descendants) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    status_pipe = std::move(*made);
  }

  int child_in = in.read ? in.read.get() : null_fd.get();
  int child_out = out.write ? out.write.get() : null_fd.get();
  int child_err = err.write ? err.write.get() : null_fd.get();
  std::string working_dir = command.working_dir ? command.working_dir->native() : std::string();
  const char* working_dir_ptr = command.working_dir ? working_dir.c_str() : nullptr;

  pid_t pid = -1;
  int fork_error = 0;
  SpawnerThread::instance().run([&] {
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
      child_main(parent, child_in, child_out, child_err, error_pipe->write.get(), program_fd->get(),
                 status_pipe.write ? status_pipe.write.get() : -1, working_dir_ptr,
                 guard_argv.data());
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return fail(fork_error);

  error_pipe->write.reset();
  program_fd->reset();
  status_pipe.write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The child could not start: reap it so that no zombie is left.
    int raw = 0;
    wait_for(pid, raw, 0);
    return std::unexpected(os_error_text(n == sizeof child_errno ? child_errno : EIO));
  }

  ProcessTree tree;
  tree.pid_ = pid;
  tree.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  tree.stdin_ = std::move(in.write);
  tree.stdout_ = std::move(out.read);
  tree.stderr_ = std::move(err.read);
  tree.status_pipe_ = std::move(status_pipe.read);
  return tree;
}

ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::move(other.status_)),
      status_pipe_(std::move(other.status_pipe_)),
      guard_reaped_(std::exchange(other.guard_reaped_, false)) {}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::move(other.status_);
    status_pipe_ = std::move(other.status_pipe_);
    guard_reaped_ = std::exchange(other.guard_reaped_, false);
  }
  return *this;
}

ProcessTree::~ProcessTree() {
  release();
}

void ProcessTree::release() noexcept {
  if (pid_ <= 0) return;
  kill_tree();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!guard_reaped_) reap_guard(0);
  status_pipe_.reset();
  pidfd_.reset();
  pid_ = -1;
}

void ProcessTree::reap_guard(int flags) noexcept {
  int raw = 0;
  if (wait_for(pid_, raw, flags) != pid_) return;
  guard_reaped_ = true;
  // A status the guard already reported through the status pipe stays (the guard ends as its
  // program did).
  if (!status_) status_ = status_from_wait(raw);
}

void ProcessTree::kill_tree() noexcept {
  // The guard ends every descendant, then itself. Once it was reaped, nothing of the tree is left.
  if (pid_ > 0 && !guard_reaped_) ::kill(pid_, SIGTERM);
}

void ProcessTree::read_reported_status(bool block) {
  if (!status_pipe_ || status_) return;
  if (!block) {
    pollfd ready{status_pipe_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return;
  }
  int raw = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe_.get(), &raw, sizeof raw);
  } while (n < 0 && errno == EINTR);
  // Nothing written means the guard ended first: its own status tells then.
  if (n == sizeof raw) status_ = status_from_wait(raw);
  status_pipe_.reset();
}

std::optional<ExitStatus> ProcessTree::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  read_reported_status(false);
  if (status_ || status_pipe_) return status_;
  reap_guard(WNOHANG);
  return status_;
}

ExitStatus ProcessTree::wait() {
  stdin_.reset();
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  read_reported_status(true);
  if (status_) return *status_;
  reap_guard(0);
  return status_.value_or(ExitStatus{});
}

}  // namespace velmora::process
