// Agent runtime probing against the stand-in agents of tests/fixtures/bin, and the version and
// status rules the session start shares with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/external_agent/probing/runtime_probe.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "support/harness.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_user.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

TEST(AgentProbe, ParseCliVersion) {
  const std::string max_token = "1." + std::string(62, '0');
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"2.1.3 (Claude Code)", "2.1.3"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"tool (v1.2.3-beta), built today", "v1.2.3-beta"},
      {"«1.4»", "1.4"},                       // non-ASCII punctuation is trimmed whole
      {"tool\u00a01.5\u30002.0", "1.5"},      // NBSP and ideographic space separate words
      {"release 12 of rev.x", std::nullopt},  // a digit without a dot, a dot without a digit
      {"Claude Code (development build)", std::nullopt},
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {max_token, max_token},        // 64 bytes
      {max_token + "0 3.1", "3.1"},  // 65 bytes is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cli_version(c.text), c.version) << c.text;
}

TEST(AgentProbe, StatusRecords) {
  EXPECT_EQ(to_json(not_installed_status(ExternalAgentRuntime::Codex)).dump(),
            R"({"runtime":"codex","installed":false,"compatible":false,"authenticated":false,)"
            R"("version":null,"executableName":null,"status":"notInstalled","message":"codex CLI )"
            R"(was not found. Install it from the provider's official documentation, then retry )"
            R"(detection."})");

  struct Case {
    bool compatible, authenticated;
    std::string status;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {false, true, "incompatible", std::string(kIncompatibleMessage)},
      {false, false, "incompatible", std::string(kIncompatibleMessage)},
      {true, false, "authRequired", "claude CLI is installed but is not authenticated."},
      {true, true, "ready", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = probed_status(ExternalAgentRuntime::Claude, "claude (npm)", "2.1.3", c.compatible,
                           c.authenticated);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.message, c.message) << c.status;
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.compatible, c.compatible);
    EXPECT_EQ(s.authenticated, c.authenticated);
    EXPECT_EQ(s.version, "2.1.3");
    EXPECT_EQ(s.executable_name, "claude (npm)");
  }

  // An error text is cut to 512 characters (not bytes) with the marker.
  std::string long_text(300, 'a');
  for (int i = 0; i < 300; ++i) long_text += "é";
  auto error = error_status(ExternalAgentRuntime::Codex, "codex", long_text);
  EXPECT_EQ(error.status, "error");
  EXPECT_FALSE(error.compatible);
  EXPECT_FALSE(error.version);
  std::string kept(300, 'a');
  for (int i = 0; i < 212; ++i) kept += "é";
  EXPECT_EQ(error.message, kept + "...[truncated]");
  EXPECT_EQ(error_status(ExternalAgentRuntime::Codex, "codex", "short").message, "short");
}

// The stand-in user, with the scenarios of the probed stand-ins, an agent workspace root and a
// look at that root and the temporary folder.
class StandInAgents : public test::StandInUser {
 public:
  StandInAgents() { fs::create_directories(workspace_root()); }
  fs::path workspace_root() const { return root() / "agent-workspaces"; }
  void scenario(const std::string& name, const std::string& lines) const {
    std::ofstream(stand_in(name + ".scenario")) << lines;
  }
  bool diagnostic_folder_left() const {
    for (const auto& folder : {temp(), workspace_root()})
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(kDiagnosticHomePrefix)) return true;
    return false;
  }
  std::pair<ExternalAgentRuntimeStatus, ExternalAgentRuntimeStatus> probe_both() const {
    return test::run_task(
        [root = workspace_root()](async::Executor) { return join_runtime_probes(root); });
  }
};

TEST(AgentProbe, StandInScenarios) {
  struct Case {
    std::string claude, codex;
    bool codex_credential;
    std::string codex_status, claude_status;
    std::optional<std::string> claude_version, claude_message;
    bool claude_authenticated;
    std::optional<std::string> codex_message = std::nullopt;
  };
  const std::string auth_required = "claude CLI is installed but is not authenticated.";
  // A Codex is told what its app-server lacks of the command line a session starts it with.
  auto codex_lacks = [](const std::string& options) {
    return std::string(kIncompatibleMessage) + " Its app-server does not take " + options +
           ": Codex 0.131.0 or newer is needed.";
  };
  const std::vector<Case> cases = {
      {"", "", true, "ready", "ready", "2.1.3", std::nullopt, true},
      // Incompatible still reports what the sign-in check found.
      {"help-incompatible", "help-incompatible", true, "incompatible", "incompatible", "2.1.3",
       std::string(kIncompatibleMessage), true, codex_lacks("stdio://")},
      {"", "help-older", true, "incompatible", "ready", "2.1.3", std::nullopt, true,
       codex_lacks("--strict-config")},
      {"", "help-older\nhelp-incompatible", true, "incompatible", "ready", "2.1.3", std::nullopt,
       true, codex_lacks("stdio:// and --strict-config")},
      {"auth-false", "login-shout", true, "ready", "authRequired", "2.1.3", auth_required, false},
      {"auth-text", "", false, "authRequired", "authRequired", "2.1.3", auth_required, false,
       "codex CLI is installed but is not authenticated."},
      {"auth-string", "", true, "ready", "authRequired", "2.1.3", auth_required, false},
      // An API-key sign-in counts as signed in.
      {"", "login-api-key", true, "ready", "ready", "2.1.3", std::nullopt, true},
      // No version word is no failure.
      {"version-none", "", true, "ready", "ready", std::nullopt, std::nullopt, true},
      // A failing version with blank standard error reports the standard output.
      {"version-fail", "", true, "ready", "error", std::nullopt, "claude: broken install\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claude + " / " + c.codex);
    StandInAgents agents;
    agents.scenario("claude", c.claude);
    agents.scenario("codex", c.codex);
    if (!c.codex_credential) fs::remove(agents.home() / ".codex/auth.json");
    auto [codex, claude] = agents.probe_both();
    EXPECT_EQ(codex.runtime, ExternalAgentRuntime::Codex);
    EXPECT_EQ(codex.status, c.codex_status);
    EXPECT_EQ(codex.message, c.codex_message);
    EXPECT_EQ(codex.version, "0.46.0");
    EXPECT_EQ(codex.executable_name, "codex");
    EXPECT_EQ(claude.runtime, ExternalAgentRuntime::Claude);
    EXPECT_EQ(claude.status, c.claude_status);
    EXPECT_EQ(claude.version, c.claude_version);
    EXPECT_EQ(claude.message, c.claude_message);
    EXPECT_EQ(claude.authenticated, c.claude_authenticated);
    EXPECT_FALSE(agents.diagnostic_folder_left());
    // What the sign-in check printed, part of a key among it, goes nowhere.
    EXPECT_EQ(dump_json(to_json(codex)).find("StandInKey"), std::string::npos);
  }
}

// A help command that did not finish printed no verdict on the protocol: the probe could not
// complete, and says why, instead of calling the tool incompatible.
TEST(AgentProbe, AHelpCommandThatDidNotFinishIsNoVerdict) {
  const std::string unchecked = "The structured stdio protocol could not be checked: ";
  struct Case {
    std::string claude, codex;
    std::optional<std::string> claude_message, codex_message;  // nothing: ready
  };
  const std::vector<Case> cases = {
      {"help-killed", "help-killed",
       unchecked + "`claude --help` was killed by signal 9 (SIGKILL).",
       unchecked + "`codex app-server --help` was killed by signal 9 (SIGKILL)."},
      {"", "help-hang", std::nullopt, unchecked + "`codex app-server --help` timed out after 6 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claude + " / " + c.codex);
    StandInAgents agents;
    agents.scenario("claude", c.claude);
    agents.scenario("codex", c.codex);
    auto [codex, claude] = agents.probe_both();
    for (const auto& [status, message] :
         {std::pair{&codex, c.codex_message}, std::pair{&claude, c.claude_message}}) {
      SCOPED_TRACE(to_string(status->runtime));
      EXPECT_EQ(status->status, message ? "error" : "ready");
      EXPECT_EQ(status->message, message);
      EXPECT_TRUE(status->installed);
      EXPECT_EQ(status->compatible, !message);
    }
    EXPECT_FALSE(agents.diagnostic_folder_left());
    if (c.codex == "help-hang") {
      std::ifstream pid_file(agents.stand_in("codex.pid"));
      std::string pid;
      pid_file >> pid;
      ASSERT_FALSE(pid.empty()) << "the help command did not hang";
      EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the hanging help command is still running";
    }
  }
}

TEST(AgentProbe, CodexSignInUsesACopyOfTheCredentialOnly) {
  StandInAgents agents;
  std::ofstream(agents.home() / ".codex/config.toml") << "model = \"x\"\n";
  auto [codex, claude] = agents.probe_both();
  EXPECT_EQ(codex.status, "ready");
  // The stand-in leaves a history file in whatever CODEX_HOME it gets: the user's stays clean.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(agents.home() / ".codex"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth.json", "config.toml"}));
  EXPECT_FALSE(agents.diagnostic_folder_left());
  // The copy lived in the workspace root, where the start-up sweep finds what a crash leaves.
  const std::string expected_home = (agents.workspace_root() / kDiagnosticHomePrefix).string();
  int calls = 0;
  for (const auto& entry : fs::directory_iterator(agents.stand_in("calls"))) {
    if (!entry.path().filename().string().starts_with("codex.")) continue;
    std::ifstream record(entry.path());
    std::string line, home;
    while (std::getline(record, line))
      if (line.starts_with("CODEX_HOME=")) home = line.substr(11);
    EXPECT_TRUE(home.starts_with(expected_home)) << home;
    ++calls;
  }
  EXPECT_EQ(calls, 3);
}

TEST(AgentProbe, NothingInstalled) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PATH", (dir.path() / "empty").string()).set("HOME", dir.path().string());
  auto [codex, claude] =
      test::run_task([&](async::Executor) { return join_runtime_probes(dir.path()); });
  EXPECT_EQ(codex.status, "notInstalled");
  EXPECT_EQ(claude.status, "notInstalled");
  EXPECT_EQ(claude.message,
            "claude CLI was not found. Install it from the provider's official documentation, "
            "then retry detection.");
}

}  // namespace
}  // namespace velmora::agent
