#pragma once
// Runs a function in a forked child and collects its exit code and standard error, for behaviour
// that ends the process.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace velmora::test {

struct ChildResult {
  int exit_code = -1;  // -1 when the child was killed by a signal
  std::string standard_error;
};

// `environment` entries are set in the child before `body` runs (an empty value unsets).
ChildResult run_in_child(const std::function<int()>& body,
                         const std::map<std::string, std::string>& environment = {});

// How far a child's peak resident size (VmHWM) rose above its size when some work began, and
// the work's failure text (empty when it succeeded).
struct Peak {
  long grown_kib = -1;
  std::string failure;
};
// Runs `work` (which answers a failure text, empty on success) in a forked child whose peak is
// reset first, so that the figure is the work's own. The child inherits every lock held by this
// process's other threads when it is forked (the sanitizers' allocator among them), so what the
// work talks to (a peer server and its threads) is started inside `work`, not beside it.
Peak peak_growth(const std::function<std::string()>& work);

// Starts this test program afresh (not forked, so it inherits no lock of this process's threads)
// to run the one test `test_name` (usually a DISABLED_ one), with `environment` added to this
// process's environment and standard output and error written to `output`. Answers the child's
// id, or -1 when it could not be started.
pid_t spawn_test_process(const std::string& test_name,
                         const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& output);

// Waits for a child started above; its wait status.
int wait_for_process(pid_t pid);

}  // namespace velmora::test
