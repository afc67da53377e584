#include "platform/process/process_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace velmora::process {
namespace {

struct GuardedProgram {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
};

[[noreturn]] void report_and_exit(int error_number) {
  ssize_t ignored = ::write(kGuardErrorFd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// Everything `fd` holds from where it stands to its end; false on a read error.
bool read_to_end(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<GuardedProgram> read_program() {
  std::string bytes;
  if (!read_to_end(kGuardProgramFd, bytes)) return std::nullopt;
  ::close(kGuardProgramFd);
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) return std::nullopt;
    texts.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  if (texts.size() < 2) return std::nullopt;
  char* end = nullptr;
  unsigned long count = std::strtoul(texts[1].c_str(), &end, 10);
  if (*end != '\0' || count > texts.size() - 2) return std::nullopt;
  GuardedProgram program;
  program.path = texts[0];
  program.argv.assign(texts.begin() + 2, texts.begin() + 2 + static_cast<long>(count));
  program.environment.assign(texts.begin() + 2 + static_cast<long>(count), texts.end());
  return program;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The guard's children now (orphans included), from /proc/<pid>/task/<pid>/children.
std::vector<pid_t> children_of_guard() {
  std::vector<pid_t> found;
  std::string path =
      "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid()) + "/children";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  std::string text;
  read_to_end(fd, text);  // a read error leaves what was read: those children are ended
  ::close(fd);
  long pid = 0;
  bool in_number = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      pid = pid * 10 + (c - '0');
      in_number = true;
    } else if (in_number) {
      found.push_back(static_cast<pid_t>(pid));
      pid = 0;
      in_number = false;
    }
  }
  if (in_number) found.push_back(static_cast<pid_t>(pid));
  return found;
}

// Kills every descendant: each round kills the guard's children, then reaps one; a killed
// process's own children become the guard's children and go in the next round.
void end_every_descendant(pid_t program, std::optional<int>& program_status) {
  if (!program_status) ::kill(-program, SIGKILL);  // its group cannot be a stranger's yet
  for (;;) {
    if (!program_status) ::kill(program, SIGKILL);
    for (pid_t child : children_of_guard()) ::kill(child, SIGKILL);
    int raw = 0;
    pid_t got = ::waitpid(-1, &raw, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // no child left, so no descendant either
    if (got == program) program_status = raw;
  }
}

// Ends this process the way the program ended.
[[noreturn]] void end_like(int raw) {
  if (WIFEXITED(raw)) ::_exit(WEXITSTATUS(raw));
  int signal_number = WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGKILL;
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal_number);
  ::_exit(128 + signal_number);
}

// Hands the program's raw wait status to the spawner of a kept tree.
void report_status(int raw) {
  ssize_t ignored;
  do {
    ignored = ::write(kGuardStatusFd, &raw, sizeof raw);
  } while (ignored < 0 && errno == EINTR);
  ::close(kGuardStatusFd);
}

[[noreturn]] void run_guard(bool keep) {
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);  // as the spawner left it, whoever started us
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_and_exit(errno);
  auto program = read_program();
  if (!program) report_and_exit(EINVAL);
  auto argv = pointers(program->argv);
  auto envp = pointers(program->environment);
  const pid_t guard = ::getpid();

  pid_t child = ::fork();
  if (child < 0) report_and_exit(errno);
  if (child == 0) {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(errno);
    if (::getppid() != guard) ::_exit(127);
    ::fcntl(kGuardErrorFd, F_SETFD, FD_CLOEXEC);
    if (keep) ::fcntl(kGuardStatusFd, F_SETFD, FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program->path.c_str(), argv.data(), envp.data());
    report_and_exit(errno);
  }
  ::setpgid(child, child);  // also here, so that the group exists before anything is killed
  // The guard holds none of the program's streams: their readers see their end with the tree.
  ::close(kGuardErrorFd);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd)
    if (null_fd >= 0) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);

  std::optional<int> program_status;
  bool children_left = true;
  // A kept tree's guard waits on after the program ended, until no descendant is left.
  while (keep ? children_left : !program_status) {
    siginfo_t info{};
    if (::sigwaitinfo(&waited, &info) < 0) continue;
    if (info.si_signo == SIGTERM) break;  // asked to end, or the application is gone
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(-1, &raw, WNOHANG)) > 0)
      if (got == child) {
        program_status = raw;
        if (keep) report_status(raw);
      }
    if (got < 0 && errno == ECHILD) children_left = false;
  }
  end_every_descendant(child, program_status);
  end_like(program_status.value_or(SIGKILL));
}

// Whether fd 4 is the record a spawner made: a memory file of the record's name with exactly its
// seals. Anything else there (nothing, a file, a pipe, another memory file) is not read.
bool holds_program_record() {
  if (::fcntl(kGuardProgramFd, F_GET_SEALS) != kGuardProgramSeals) return false;
  std::string link = "/proc/self/fd/" + std::to_string(kGuardProgramFd);
  char target[256];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  const std::string expected = std::string("/memfd:") + kGuardProgramName + " (deleted)";
  return std::string_view(target, static_cast<std::size_t>(n)) == expected;
}

// Runs before main() (and before the program's other static constructors): a process that a
// spawner started with the guard flag is a guard and nothing else. Started with the flag by hand,
// it is the application, which ignores its arguments.
__attribute__((constructor(101))) void enter_guard_mode(int argc, char** argv, char**) {
  if (argc >= 2 && argv[1] != nullptr && kProcessGuardFlag == argv[1] && holds_program_record())
    run_guard(argc >= 3 && argv[2] != nullptr && kProcessGuardKeep == argv[2]);
}

}  // namespace

std::string guard_program_record(const std::string& path, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment) {
  std::string out;
  auto add = [&out](const std::string& text) {
    out += text;
    out += '\0';
  };
  add(path);
  add(std::to_string(argv.size()));
  for (const auto& a : argv) add(a);
  for (const auto& e : environment) add(e);
  return out;
}

}  // namespace velmora::process
