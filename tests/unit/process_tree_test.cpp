#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/detached_process.hpp"
#include "platform/end_signals.hpp"
#include "platform/process/async_process.hpp"
#include "platform/process/process_tree.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/run_task.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::ChildCommand;
using process::ProcessTree;

const std::vector<std::pair<std::string, std::string>> kPath = {{"PATH", "/usr/bin:/bin"}};

ChildCommand shell(std::string script, const fs::path& dir) {
  ChildCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::move(script)};
  cmd.environment = kPath;
  cmd.working_dir = dir;
  return cmd;
}

// The one child of `parent`, 0 when it has none or several.
pid_t only_child(pid_t parent) {
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  std::vector<pid_t> children;
  for (pid_t pid; list >> pid;) children.push_back(pid);
  return children.size() == 1 ? children[0] : 0;
}

// Waits up to 10 s: under the sanitizers on a busy machine a start through the guard is slow.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProcessTree, ChildSeesExactlyItsEnvironmentAndOnlyDescriptorsZeroToTwo) {
  test::TempDir dir;
  ChildCommand cmd;
  cmd.program = "sleep";
  cmd.args = {"30"};
  cmd.environment = {{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "1"}};
  cmd.stdin_mode = process::Stdio::Pipe;
  auto tree = ProcessTree::spawn(cmd);
  ASSERT_TRUE(tree) << tree.error();
  // The program is the only child of the tree's guard, and has done its execve (spawn waited).
  pid_t guard = tree->pid();
  pid_t program = only_child(guard);
  ASSERT_GT(program, 0);
  std::string proc = "/proc/" + std::to_string(program);
  std::ifstream environ(proc + "/environ");
  std::string env((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_EQ(env, std::string("PATH=/usr/bin:/bin\0ONLY_THIS=1\0", 31));
  // While starting, the program briefly opens files of its own (its libraries); an inherited
  // descriptor would stay (looked at for 10 s of the program's 30).
  std::set<std::string> fds;
  test::eventually(
      [&] {
        fds.clear();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(proc + "/fd", ec))
          fds.insert(entry.path().filename().string());
        return fds == std::set<std::string>{"0", "1", "2"};
      },
      10s);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // The tree is a session of its own, the guard's; the program leads a process group in it.
  EXPECT_EQ(::getsid(guard), guard);
  EXPECT_EQ(::getsid(program), guard);
  EXPECT_EQ(::getpgid(program), program);
  { auto dropped = std::move(*tree); }
  EXPECT_TRUE(test::process_gone_soon(program));
  EXPECT_TRUE(test::process_gone_soon(guard));
}

// Processes that left the tree's session, one of them a daemon whose parent is gone, still end
// with the tree; so does whatever is left when the program itself ends.
TEST(ProcessTree, DescendantsThatLeftTheSessionEndWithTheTree) {
  test::TempDir dir;
  const std::string escape =
      "setsid sh -c 'echo $$ > \"$1\"; exec sleep 300' sh session.pid & "
      "(setsid sh -c 'echo $$ > \"$1\"; exec sleep 300' sh daemon.pid &); ";
  for (bool program_ends : {false, true}) {
    SCOPED_TRACE(program_ends);
    fs::remove(dir.path() / "session.pid");
    fs::remove(dir.path() / "daemon.pid");
    fs::remove(dir.path() / "end");
    // The program goes on only once both have written their ids: ending earlier would end them
    // before they could. One that ends waits for the test's word, so that the tree does not end
    // the daemon before the test has seen it in a session of its own.
    auto tree = ProcessTree::spawn(shell(
        escape + "while [ ! -s daemon.pid ] || [ ! -s session.pid ]; do sleep 0.05; done; " +
            (program_ends ? "while [ ! -e end ]; do sleep 0.05; done; exit 4" : "exec sleep 300"),
        dir.path()));
    ASSERT_TRUE(tree) << tree.error();
    pid_t in_session = read_pid(dir.path() / "session.pid");
    pid_t daemon = read_pid(dir.path() / "daemon.pid");
    ASSERT_GT(in_session, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(::getsid(daemon), daemon);
    if (program_ends) {
      std::ofstream(dir.path() / "end").put('\n');
      EXPECT_EQ(tree->wait().code, 4);
    } else {
      auto dropped = std::move(*tree);
    }
    EXPECT_TRUE(test::process_gone_soon(in_session));
    EXPECT_TRUE(test::process_gone_soon(daemon));
  }
  EXPECT_TRUE(test::zombie_children().empty());
}

// A tool whose first process ends once a daemon of its own serves (a clipboard copier): the
// exit is reported at once, the daemon stays until the tree is dropped, and then it ends too.
TEST(ProcessTree, AKeptTreeReportsTheProgramsExitAndKeepsItsDaemonUntilDropped) {
  test::TempDir dir;
  ChildCommand cmd = shell(
      "(setsid sh -c 'echo $$ > \"$1\"; exec sleep 300' sh daemon.pid &); "
      "while [ ! -s daemon.pid ]; do sleep 0.05; done; exit 3",
      dir.path());
  cmd.keep_descendants = true;
  auto tree = ProcessTree::spawn(cmd);
  ASSERT_TRUE(tree) << tree.error();
  pollfd exited{tree->exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 10000), 1);
  auto status = tree->try_wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  pid_t daemon = read_pid(dir.path() / "daemon.pid");
  ASSERT_GT(daemon, 0);
  // What is checked is that the daemon does not end with the program: a sleep, as there is no state
  // to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::kill(daemon, 0), 0) << "the daemon ended with the program";
  EXPECT_EQ(tree->wait().code, 3);
  { auto dropped = std::move(*tree); }
  EXPECT_TRUE(test::process_gone_soon(daemon));
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST(ProcessTree, DroppingTheTreeEndsAGrandchildAndReapsTheChild) {
  test::TempDir dir;
  auto tree = ProcessTree::spawn(shell("sleep 300 & echo $! > pid; exec sleep 300", dir.path()));
  ASSERT_TRUE(tree) << tree.error();
  pid_t grandchild = read_pid(dir.path() / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(test::process_gone(grandchild));
  { auto dropped = std::move(*tree); }
  EXPECT_TRUE(test::process_gone_soon(grandchild));
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST(ProcessTree, MissingProgramOrFolderGivesTheOsErrorAndLeavesNoProcess) {
  test::TempDir dir;
  ChildCommand missing;
  missing.program = "no-such-program-here";
  missing.environment = kPath;
  auto tree = ProcessTree::spawn(missing);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "No such file or directory (os error 2)");

  missing.program = dir.path() / "absent";
  EXPECT_EQ(ProcessTree::spawn(missing).error(), "No such file or directory (os error 2)");

  // A program that exists but whose working folder does not: the child fails before execve.
  auto no_dir = shell("true", dir.path() / "gone");
  EXPECT_EQ(ProcessTree::spawn(no_dir).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(test::zombie_children().empty());
}

// A NUL byte inside an argument would cut it, and its rest would reach the program as one more
// argument (the last one then lost); inside a variable or a folder it would name another one.
TEST(ProcessTree, ATextHoldingANulByteIsRefusedBeforeAnythingStarts) {
  test::TempDir dir;
  const fs::path seen = dir.path() / "seen";
  const std::string nul("x\0--extra", 9);
  const struct {
    const char* what;
    std::function<void(ChildCommand&)> change;
  } cases[] = {
      {"an argument", [&](ChildCommand& c) { c.args.insert(c.args.begin() + 3, nul); }},
      {"a variable's value", [&](ChildCommand& c) { c.set_env("EXTRA", nul); }},
      {"a variable's name", [&](ChildCommand& c) { c.set_env(nul, "1"); }},
      {"the program", [&](ChildCommand& c) { c.program = "/bin/sh" + nul; }},
      {"the working folder", [&](ChildCommand& c) { c.working_dir = dir.path() / nul; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cmd = shell("printf '%s\\n' \"$@\" >" + seen.string(), dir.path());
    cmd.args.push_back("sh");
    cmd.args.push_back("last");
    c.change(cmd);
    auto tree = ProcessTree::spawn(cmd);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(seen));
  }
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST(ProcessTree, ProgramIsResolvedAgainstTheGivenPathOnly) {
  test::TempDir dir;
  // Relative and empty PATH entries never count, even when they would name a match.
  auto found = process::resolve_program("sh", {{"PATH", ":.:relative:/bin"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::path("/bin/sh"));
  EXPECT_FALSE(process::resolve_program("sh", {{"PATH", ""}}));
  EXPECT_FALSE(process::resolve_program("sh", {}));
}

TEST(ProcessRunner, BoundsOutputAndReportsTheExitStatus) {
  test::TempDir dir;
  auto big =
      process::run_captured(shell("head -c 1000000 /dev/zero; echo oops >&2; exit 3", dir.path()));
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->stdout_bytes.size(), 32768u);
  EXPECT_EQ(big->stderr_bytes, "oops\n");
  EXPECT_FALSE(big->success());
  EXPECT_EQ(big->status.code, 3);
}

TEST(ProcessRunner, AGrandchildHoldingThePipesDoesNotHoldTheRunner) {
  test::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps stdout open after its parent exited.
  auto run = process::run_captured(shell("sleep 300 & echo $! > pid; echo hi; exit 3", dir.path()),
                                   {.timeout = 60s, .stream_grace = 300ms});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, "hi\n");
  EXPECT_FALSE(run->success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // well before the time-out
  pid_t grandchild = read_pid(dir.path() / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::process_gone_soon(grandchild));
}

TEST(ProcessRunner, TimeLimitKillsTheTree) {
  test::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto run =
      process::run_captured(shell("echo $$ > pid; exec sleep 60", dir.path()), {.timeout = 2s});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, process::RunErrorKind::TimedOut);
  // Well before the sleep would end; starting the tree's guard takes a while on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The limit leaves the shell time to write its id even on a busy machine.
  pid_t pid = read_pid(dir.path() / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_gone_soon(pid));
  EXPECT_TRUE(test::zombie_children().empty());
}

async::Task<std::string> wait_async(async::Executor, fs::path dir) {
  auto tree = ProcessTree::spawn(shell("exit 5", dir));
  if (!tree) co_return tree.error();
  auto waiting = process::wait_for_exit(*tree);
  auto status = co_await std::move(waiting);
  co_return status ? status->describe() : status.error();
}

TEST(ProcessRunner, WaitsForExitWithoutBlocking) {
  test::TempDir dir;
  EXPECT_EQ(test::run_task([&](async::Executor ex) { return wait_async(ex, dir.path()); }),
            "exit status: 5");
}


// A program started from a thread that holds the end signals blocked (as every thread of the
// application does but the loop's while it runs), by a process that ignores a signal, gets
// neither: no signal blocked and every signal with its default action, whichever way it starts.
TEST(ChildSignals, AProgramInheritsNoBlockedOrIgnoredSignal) {
  test::TempDir dir;
  const fs::path record = dir.path() / "signals";
  // dd copies its own status whole (one read, one write) and touches no signal's state before;
  // a shell would not do as a probe, since dash clears its signal mask as it starts.
  const std::vector<std::string> args = {"if=/proc/self/status", "of=" + record.string(),
                                         "bs=65536", "status=none"};
  const std::string clean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  struct Way {
    const char* name;
    std::function<std::string()> start;  // what went wrong, empty when it started
  };
  const std::vector<Way> ways = {
      {"a process tree",
       [&] {
         ChildCommand dd{.program = "dd", .args = args, .environment = kPath};
         auto run = process::run_captured(dd);
         return run ? std::string() : std::string("the tree did not run");
       }},
      {"a detached program",
       [&] {
         auto started = start_detached("/bin/dd", args);
         return started ? std::string() : started.error();
       }},
  };
  // The signal lines of the record, once it is whole.
  auto signal_lines = [&] {
    std::ifstream in(record);
    std::string lines, line;
    while (std::getline(in, line))
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) lines += line + "\n";
    return lines;
  };
  struct IgnoredPipeSignal {
    struct sigaction previous {};
    IgnoredPipeSignal() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnoredPipeSignal() { ::sigaction(SIGPIPE, &previous, nullptr); }
  } ignored;
  for (const auto& way : ways) {
    fs::remove(record);
    std::string error;
    std::thread([&] {
      const sigset_t end_signals = end_signal_set();
      pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
      error = way.start();
    }).join();
    ASSERT_EQ(error, "") << way.name;
    std::string seen;
    test::eventually([&] { return (seen = signal_lines()).size() >= clean.size(); });
    EXPECT_EQ(seen, clean) << way.name;
  }
}

}  // namespace
}  // namespace velmora
