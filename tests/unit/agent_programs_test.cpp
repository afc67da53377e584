#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/programs/diagnostic.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/windows_discovery.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

process::ChildCommand shell(std::string script, const fs::path& dir) {
  process::ChildCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::move(script)};
  cmd.environment = {{"PATH", "/usr/bin:/bin"}};
  cmd.working_dir = dir;
  return cmd;
}

std::expected<DiagnosticOutput, std::string> diagnose(process::ChildCommand cmd) {
  return test::run_task([&cmd](async::Executor) { return run_diagnostic_command(cmd); });
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(AgentPrograms, DiagnosticRunnerEndsTheTreeOfAnEarlyExit) {
  test::TempDir dir;
  auto out = diagnose(shell("sleep 300 & echo $! > pid; exit 3", dir.path()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->success);
  pid_t grandchild = read_pid(dir.path() / "pid");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::process_gone_soon(grandchild));
}

TEST(AgentPrograms, DiagnosticRunnerKeeps32768BytesAndDecodesLossily) {
  test::TempDir dir;
  auto out = diagnose(shell("head -c 1000000 /dev/zero; printf 'a\\377b' >&2", dir.path()));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), 32768u);
  EXPECT_EQ(out->stderr_text,
            "a\xef\xbf\xbd"
            "b");
  EXPECT_TRUE(out->success);
}

TEST(AgentPrograms, DiagnosticRunnerTimesOutAfterSixSeconds) {
  test::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto out = diagnose(shell("echo $$ > pid; exec sleep 60", dir.path()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "diagnostic command timed out");
  EXPECT_GE(took, 6s);
  // Cut at the time-out, not waited out; starting the tree's guard takes a while on a busy machine.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(test::process_gone_soon(read_pid(dir.path() / "pid")));
  EXPECT_TRUE(test::zombie_children().empty());
}

TEST(AgentPrograms, DiagnosticRunnerReportsAMissingProgram) {
  process::ChildCommand cmd;
  cmd.program = "definitely-not-installed";
  cmd.environment = {{"PATH", "/usr/bin:/bin"}};
  auto out = diagnose(cmd);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(test::zombie_children().empty());
}

std::set<std::string> env_names(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) names.insert(line.substr(0, line.find('=')));
  return names;
}

TEST(AgentPrograms, ChildEnvironmentIsTheAllowListOnly) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", dir.path().string())
      .set("LANG", "C.UTF-8")
      .set("LC_ALL", "")  // empty counts as absent
      .set("USER", std::nullopt)
      .set("TMPDIR", std::nullopt)
      .set("TMP", std::nullopt)
      .set("TEMP", std::nullopt)
      .set("APPDATA", std::nullopt)
      .set("USERPROFILE", std::nullopt)
      .set("LOCALAPPDATA", std::nullopt)
      .set("NOT_FOR_AGENTS", "secret")
      .set("STORYBOARD_EXTERNAL_AGENT_TOKEN", "leaked");
  process::ChildCommand cmd;
  cmd.program = "env";
  apply_agent_environment(cmd, nullptr);
  auto plain = diagnose(cmd);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(env_names(plain->stdout_text),
            (std::set<std::string>{"PATH", "HOME", "LANG", "NO_COLOR", "TERM"}));
  EXPECT_NE(plain->stdout_text.find("NO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(plain->stdout_text.find("TERM=dumb\n"), std::string::npos);

  AgentBrokerEnv broker{"127.0.0.1:4000", std::string(64, 'a'), "session-id"};
  apply_agent_environment(cmd, &broker);
  auto with_broker = diagnose(cmd);
  ASSERT_TRUE(with_broker) << with_broker.error();
  EXPECT_EQ(env_names(with_broker->stdout_text),
            (std::set<std::string>{
                "PATH", "HOME", "LANG", "NO_COLOR", "TERM", "STORYBOARD_EXTERNAL_AGENT_BROKER",
                "STORYBOARD_EXTERNAL_AGENT_TOKEN", "STORYBOARD_EXTERNAL_AGENT_SESSION"}));
  EXPECT_NE(with_broker->stdout_text.find("STORYBOARD_EXTERNAL_AGENT_BROKER=127.0.0.1:4000\n"),
            std::string::npos);
}

async::Task<std::string> stderr_of(async::Executor, process::ChildCommand cmd) {
  cmd.stderr_mode = process::Stdio::Pipe;
  cmd.stdout_mode = process::Stdio::Null;
  auto tree = process::ProcessTree::spawn(cmd);
  if (!tree) co_return tree.error();
  auto collecting = collect_session_stderr(tree->take_stderr());
  std::string text = co_await std::move(collecting);
  co_return text;
}

TEST(AgentPrograms, SessionStderrIsBoundedAndRedacted) {
  test::TempDir dir;
  auto cmd = shell("head -c 20000 /dev/zero | tr '\\0' x >&2", dir.path());
  auto text = test::run_task([&cmd](async::Executor ex) { return stderr_of(ex, cmd); });
  EXPECT_EQ(text, std::string(1024, 'x') + "...[truncated]");
  auto leak = shell("echo 'boom /home/u/x' >&2", dir.path());
  EXPECT_EQ(test::run_task([&leak](async::Executor ex) { return stderr_of(ex, leak); }),
            "boom [local path omitted]\n");
}

// ---- discovery ----

void make_executable(const fs::path& path, const std::string& text = "#!/bin/sh\necho hi\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

TEST(AgentDiscovery, LinuxPathSkipsEmptyAndRelativeEntries) {
  test::TempDir t;
  fs::copy_file(fs::path(VELMORA_TEST_FIXTURES) / "bin/claude", t.path() / "claude");
  fs::create_directories(t.path() / "bin");
  fs::copy_file(fs::path(VELMORA_TEST_FIXTURES) / "bin/claude", t.path() / "bin/claude");
  test::ScopedEnv env;
  env.set("PATH", (t.path() / "bin").string() + "::.:relative")
      .set("HOME", (t.path() / "home").string());
  auto candidates = agent_cli_candidates(ExternalAgentRuntime::Claude);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0], t.path() / "bin/claude");
  for (const auto& c : candidates) EXPECT_TRUE(c.is_absolute()) << c;
  EXPECT_EQ(candidates.back(), t.path() / "home/.claude/local/claude");
  auto found = locate_agent_cli(ExternalAgentRuntime::Claude);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, t.path() / "bin/claude");
  EXPECT_EQ(found->executable_name, "claude");
  EXPECT_TRUE(found->args.empty());
  EXPECT_FALSE(locate_agent_cli(ExternalAgentRuntime::Codex));

  // The located tool answers through the runner like a probe would.
  process::ChildCommand probe;
  probe.program = found->program;
  probe.args = {"--version"};
  apply_agent_environment(probe, nullptr);
  auto version = diagnose(probe);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->stdout_text, "2.1.3 (Claude Code)\n");
}

TEST(AgentDiscovery, HomeFoldersAndNpmLinks) {
  test::TempDir t;
  fs::path script = t.path() / "prefix/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  make_executable(script, "#!/usr/bin/env node\n");
  fs::create_directories(t.path() / "prefix/bin");
  fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js",
                     t.path() / "prefix/bin/claude");
  // A Codex in a home tool folder, found under USERPROFILE when HOME is empty.
  make_executable(t.path() / "profile/.cargo/bin/codex");
  // A non-executable file does not count.
  std::ofstream(t.path() / "prefix/bin/codex") << "not a program";
  test::ScopedEnv env;
  env.set("PATH", (t.path() / "prefix/bin").string() + ":/usr/bin:/bin")
      .set("HOME", "")
      .set("USERPROFILE", (t.path() / "profile").string());
  auto claude = locate_agent_cli(ExternalAgentRuntime::Claude);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->executable_name, "claude (npm)");
  EXPECT_EQ(claude->program.filename(), "node");
  EXPECT_EQ(claude->args, std::vector<std::string>{fs::canonical(script).string()});
  auto codex = locate_agent_cli(ExternalAgentRuntime::Codex);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->program, t.path() / "profile/.cargo/bin/codex");
  EXPECT_EQ(codex->executable_name, "codex");
}

TEST(AgentDiscovery, CandidatePathsCompareByComponents) {
  std::vector<fs::path> list;
  append_candidate_entries(list, "/a/b/claude");
  append_candidate_entries(list, "/a//b/claude");
  append_candidate_entries(list, "/a/b/claude/");
  append_candidate_entries(list, "/a/B/claude");
  EXPECT_EQ(list, (std::vector<fs::path>{"/a/b/claude", "/a/B/claude"}));
}

// The Windows policy over a fake tree.
struct FakeWindows {
  std::map<std::string, std::string, std::less<>> vars;
  std::set<std::string, std::less<>> files;
  windows_cli::EnvLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
  }
  // Like the Windows file system: names compare without regard to letter case.
  windows_cli::FileCheck file() const {
    return [this](std::string_view path) {
      auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
      };
      for (const auto& f : files)
        if (lower(f) == lower(path)) return true;
      return false;
    };
  }
};

TEST(AgentDiscovery, WindowsExtensionList) {
  using V = std::vector<std::string>;
  FakeWindows w;
  EXPECT_EQ(windows_cli::extension_list(w.env()), (V{".exe", ".cmd", ".bat"}));
  w.vars["PATHEXT"] = ".COM;.EXE;.BAT;.CMD;.VBS";
  EXPECT_EQ(windows_cli::extension_list(w.env()), (V{".exe", ".bat", ".cmd"}));
  w.vars["PATHEXT"] = " .Exe ;.JS;.CMD";
  EXPECT_EQ(windows_cli::extension_list(w.env()), (V{".exe", ".cmd", ".bat"}));
  EXPECT_EQ(windows_cli::split_path_list("C:\\a;\"C:\\b;c\";;D:\\d"),
            (V{"C:\\a", "C:\\b;c", "D:\\d"}));
}

TEST(AgentDiscovery, WindowsPolicyTable) {
  struct Case {
    std::string name;
    ExternalAgentRuntime runtime;
    std::map<std::string, std::string, std::less<>> vars;
    std::set<std::string, std::less<>> files;
    std::optional<std::string> program;
    std::vector<std::string> args;
    std::string executable_name;
  };
  const std::string npm = "C:\\Users\\u\\AppData\\Roaming\\npm";
  const std::vector<Case> cases = {
      {"npm shim with node on PATH",
       ExternalAgentRuntime::Codex,
       {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}, {"PATH", "C:\\node"}},
       {npm + "\\codex.cmd", npm + "\\node_modules\\@openai\\codex\\bin\\codex.js",
        "C:\\node\\node.exe"},
       "C:\\node\\node.exe",
       {npm + "\\node_modules\\@openai\\codex\\bin\\codex.js"},
       "codex (npm)"},
      {"shim without its package is skipped for a later native exe",
       ExternalAgentRuntime::Claude,
       {{"PATH", "C:\\shims;C:\\tools"}, {"ProgramFiles", "C:\\Program Files"}},
       {"C:\\shims\\claude.cmd", "C:\\Program Files\\nodejs\\node.exe", "C:\\tools\\CLAUDE.EXE"},
       "C:\\tools\\claude.exe",
       {},
       "claude"},
      {"upper-case exe",
       ExternalAgentRuntime::Claude,
       {{"PATH", "C:\\tools"}, {"PATHEXT", ".EXE"}},
       {"C:\\tools\\claude.EXE"},
       "C:\\tools\\claude.exe",
       {},
       "claude"},
      {"package folder without shim or exe is still an npm install",
       ExternalAgentRuntime::Codex,
       {{"PATH", "C:\\pkg"}, {"ProgramFiles", "C:\\PF"}},
       {"C:\\pkg\\node_modules\\@openai\\codex\\bin\\codex.js", "C:\\PF\\nodejs\\node.exe"},
       "C:\\PF\\nodejs\\node.exe",
       {"C:\\pkg\\node_modules\\@openai\\codex\\bin\\codex.js"},
       "codex (npm)"},
      {"WindowsApps alias",
       ExternalAgentRuntime::Codex,
       {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}},
       {"C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\codex.exe"},
       "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\codex.exe",
       {},
       "codex"},
      {"native Claude install found last",
       ExternalAgentRuntime::Claude,
       {{"LOCALAPPDATA", "C:\\L"}, {"HOME", ""}, {"USERPROFILE", "C:\\Users\\u"}},
       {"C:\\L\\Programs\\claude\\claude.exe"},
       "C:\\L\\Programs\\claude\\claude.exe",
       {},
       "claude"},
      {"a bat file is never chosen",
       ExternalAgentRuntime::Claude,
       {{"PATH", "C:\\b"}},
       {"C:\\b\\claude.bat"},
       std::nullopt,
       {},
       ""},
  };
  for (const auto& c : cases) {
    FakeWindows w{c.vars, c.files};
    auto found = windows_cli::locate_agent_cli(c.runtime, w.env(), w.file());
    if (!c.program) {
      EXPECT_FALSE(found) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->program.string(), *c.program) << c.name;
    EXPECT_EQ(found->args, c.args) << c.name;
    EXPECT_EQ(found->executable_name, c.executable_name) << c.name;
  }
}

TEST(AgentDiscovery, WindowsCandidatesAreListedOnceInOrder) {
  FakeWindows w;
  w.vars = {{"PATH", "C:\\Users\\u\\.local\\bin;C:\\Users\\u\\.local\\bin\\"},
            {"HOME", "C:\\Users\\u"}};
  auto list = windows_cli::candidate_list(ExternalAgentRuntime::Claude, w.env());
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], "C:\\Users\\u\\.local\\bin\\claude.exe");
  EXPECT_EQ(list[1], "C:\\Users\\u\\.local\\bin\\claude.cmd");
  EXPECT_EQ(list[2], "C:\\Users\\u\\.local\\bin\\claude.bat");
  EXPECT_EQ(list[3], "C:\\Users\\u\\.npm-global\\bin\\claude.exe");
}

}  // namespace
}  // namespace velmora::agent

namespace velmora::agent {
namespace {

async::Task<int> slow_reader() {
  co_await async::sleep_for(std::chrono::seconds(5));
  co_return 1;
}
async::Task<int> quick_reader() {
  co_return 1;
}

// Which of reader, stop signal and child exit the supervisor sees, for three set-ups.
async::Task<std::vector<std::string>> supervision_cases(async::Executor ex, fs::path dir) {
  std::vector<std::string> seen;
  auto describe = [](const SupervisionWake& wake) -> std::string {
    if (std::holds_alternative<ReaderFinished>(wake)) return "reader";
    if (auto* stop = std::get_if<StopSignalled>(&wake))
      return stop->sender_dropped ? "stop dropped" : "stop sent";
    return "exit";
  };
  {  // Everything ready at once: the reader is checked first.
    auto tree = process::ProcessTree::spawn(shell("exit 0", dir));
    auto reader = async::spawn_task(ex, quick_reader());
    co_await reader.wait();
    auto [tx, rx] = async::make_oneshot<std::monostate>(ex);
    tx.send(std::monostate{});
    tree->wait();
    auto waking = supervision_wait(reader, rx, *tree);
    seen.push_back(describe(co_await std::move(waking)));
  }
  {  // A dropped stop sender counts as a stop.
    auto tree = process::ProcessTree::spawn(shell("exec sleep 30", dir));
    auto reader = async::spawn_task(ex, slow_reader());
    auto [tx, rx] = async::make_oneshot<std::monostate>(ex);
    { auto gone = std::move(tx); }
    auto waking = supervision_wait(reader, rx, *tree);
    seen.push_back(describe(co_await std::move(waking)));
    reader.abort();
  }
  {  // The child exits while the reader still runs.
    auto tree = process::ProcessTree::spawn(shell("sleep 0.1", dir));
    auto reader = async::spawn_task(ex, slow_reader());
    auto [tx, rx] = async::make_oneshot<std::monostate>(ex);
    auto waking = supervision_wait(reader, rx, *tree);
    seen.push_back(describe(co_await std::move(waking)));
    reader.abort();
  }
  co_return seen;
}

TEST(AgentPrograms, SupervisionChecksReaderThenStopThenExit) {
  test::TempDir dir;
  auto seen =
      test::run_task([&dir](async::Executor ex) { return supervision_cases(ex, dir.path()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"reader", "stop dropped", "exit"}));
}

}  // namespace
}  // namespace velmora::agent
