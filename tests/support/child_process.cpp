#include "support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/proc_probe.hpp"

namespace velmora::test {

ChildResult run_in_child(const std::function<int()>& body,
                         const std::map<std::string, std::string>& environment) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[1]);
    for (const auto& [name, value] : environment) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    int code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
    result.standard_error.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Peak peak_growth(const std::function<std::string()>& work) {
  auto child = run_in_child([&] {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the present size
    const long start = status_kib("VmRSS");
    const std::string failure = work();
    std::fprintf(stderr, "\ngrown=%ld\n%s", status_kib("VmHWM") - start, failure.c_str());
    return failure.empty() ? 0 : 1;
  });
  Peak peak;
  const auto& text = child.standard_error;  // log lines first, then the report
  if (auto at = text.rfind("\ngrown="); at != std::string::npos) {
    peak.grown_kib = std::atol(text.c_str() + at + 7);
    peak.failure = text.substr(text.find('\n', at + 1) + 1);
  } else {
    peak.failure =
        "the child ended without a report (exit " + std::to_string(child.exit_code) + "): " + text;
  }
  if (child.exit_code != 0 && peak.failure.empty()) peak.failure = "the child failed";
  return peak;
}

pid_t spawn_test_process(const std::string& test_name,
                         const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& output) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", also = "--gtest_also_run_disabled_tests",
              filter = "--gtest_filter=" + test_name;
  char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self.c_str(), &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  return spawned == 0 ? pid : -1;
}

int wait_for_process(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace velmora::test
