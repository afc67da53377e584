#include "commands/external_agent/probing/runtime_probe.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/programs/diagnostic.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/guards.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "util/ascii_case.hpp"
#include "util/folder_removal.hpp"
#include "util/json.hpp"
#include "util/text_trim.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

std::string runtime_word(ExternalAgentRuntime runtime) {
  return std::string(to_string(runtime));
}

enum class Step { Version, Help, SignIn };

const std::vector<std::string>& step_arguments(ExternalAgentRuntime runtime, Step step) {
  static const std::vector<std::string> kVersion = {"--version"};
  static const std::vector<std::string> kClaudeHelp = {"--help"};
  static const std::vector<std::string> kCodexHelp = {"app-server", "--help"};
  static const std::vector<std::string> kClaudeSignIn = {"auth", "status", "--json"};
  static const std::vector<std::string> kCodexSignIn = {"login", "status"};
  bool claude = runtime == ExternalAgentRuntime::Claude;
  return step == Step::Version ? kVersion
         : step == Step::Help  ? (claude ? kClaudeHelp : kCodexHelp)
                               : (claude ? kClaudeSignIn : kCodexSignIn);
}

// The located program, its leading arguments, then the step's own arguments, with the agent
// environment (no broker) and, for Codex, the isolated CODEX_HOME.
process::ChildCommand step_command(ExternalAgentRuntime runtime, const AgentCliCommand& cli,
                                   Step step, const std::optional<fs::path>& codex_home) {
  const auto& step_args = step_arguments(runtime, step);
  process::ChildCommand command;
  command.program = cli.program;
  command.args = cli.args;
  command.args.insert(command.args.end(), step_args.begin(), step_args.end());
  if (codex_home)
    set_codex_home_env(command, *codex_home);
  else
    apply_agent_environment(command, nullptr);
  return command;
}

std::string combined_text(const DiagnosticOutput& out) {
  return out.stdout_text + "\n" + out.stderr_text;
}

// The protocol options that the help text does not list; for Codex, every option the app-server
// is started with.
std::vector<std::string_view> unlisted_protocol_options(ExternalAgentRuntime runtime,
                                                        const std::string& text) {
  static constexpr std::string_view kClaude[] = {"stream-json", "--strict-mcp-config",
                                                 "--setting-sources"};
  std::vector<std::string_view> missing;
  if (runtime == ExternalAgentRuntime::Claude) {
    for (std::string_view word : kClaude)
      if (text.find(word) == std::string::npos) missing.push_back(word);
  } else {
    for (const auto& option : kCodexAppServerOptions)
      if (text.find(option.listed_as) == std::string::npos) missing.push_back(option.argument);
  }
  return missing;
}

// The incompatible message, for a Codex with what its app-server lacks and the release needed.
std::string codex_incompatible_message(const std::vector<std::string_view>& missing) {
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += i + 1 == missing.size() ? " and " : ", ";
    names += missing[i];
  }
  return std::string(kIncompatibleMessage) + " Its app-server does not take " + names + ": Codex " +
         std::string(kOldestCompatibleCodexVersion) + " or newer is needed.";
}

// Why a help command gave no verdict on the protocol: it ran out of time, a signal ended it, or
// it could not be run at all. Its help text was never printed in full, which says nothing about
// what the tool understands, so such a tool is not called incompatible.
std::optional<std::string> unfinished_help(
    ExternalAgentRuntime runtime, const std::expected<DiagnosticOutput, std::string>& run) {
  std::string why;
  if (!run && run.error() == kDiagnosticTimedOut) {
    why = fmt::format("timed out after {} s", kDiagnosticCommandTimeout.count());
  } else if (!run) {
    why = "could not be run: " + redact_agent_text(run.error());
  } else if (run->signal) {
    const char* name = sigabbrev_np(*run->signal);
    why = name ? fmt::format("was killed by signal {} (SIG{})", *run->signal, name)
               : fmt::format("was killed by signal {}", *run->signal);
  } else {
    return std::nullopt;
  }
  return fmt::format("The structured stdio protocol could not be checked: `{} {}` {}.",
                     runtime_word(runtime), fmt::join(step_arguments(runtime, Step::Help), " "),
                     why);
}

bool reports_logged_in_json(const DiagnosticOutput& out) {
  if (!out.success) return false;
  auto value = parse_json(out.stdout_text);
  if (!value || !value->is_object()) return false;
  auto member = value->find("loggedIn");
  return member != value->end() && member->is_boolean() && member->get<bool>();
}

// A ChatGPT sign-in reads "Logged in using ...", an API key "API key configured - <masked key>".
// Only the verdict leaves here: the text, which may show part of the key, is neither kept nor
// logged.
bool reports_codex_sign_in(const DiagnosticOutput& out) {
  if (!out.success) return false;
  std::string text = ascii_lower(combined_text(out));
  return text.find("logged in") != std::string::npos ||
         text.find("api key configured") != std::string::npos;
}

}  // namespace

ExternalAgentRuntimeStatus not_installed_status(ExternalAgentRuntime runtime) {
  ExternalAgentRuntimeStatus status;
  status.runtime = runtime;
  status.status = "notInstalled";
  status.message = runtime_word(runtime) +
                   " CLI was not found. Install it from the provider's official documentation, "
                   "then retry detection.";
  return status;
}

ExternalAgentRuntimeStatus error_status(ExternalAgentRuntime runtime, std::string executable_name,
                                        std::string_view failure) {
  ExternalAgentRuntimeStatus status;
  status.runtime = runtime;
  status.installed = true;
  status.executable_name = std::move(executable_name);
  status.status = "error";
  status.message = truncate_agent_text(failure, kMaxStatusMessageChars);
  return status;
}

ExternalAgentRuntimeStatus probed_status(ExternalAgentRuntime runtime, std::string executable_name,
                                         std::optional<std::string> version, bool compatible,
                                         bool authenticated) {
  ExternalAgentRuntimeStatus status;
  status.runtime = runtime;
  status.installed = true;
  status.compatible = compatible;
  status.authenticated = authenticated;
  status.version = std::move(version);
  status.executable_name = std::move(executable_name);
  if (!compatible) {
    status.status = "incompatible";
    status.message = std::string(kIncompatibleMessage);
  } else if (!authenticated) {
    status.status = "authRequired";
    status.message = runtime_word(runtime) + " CLI is installed but is not authenticated.";
  } else {
    status.status = "ready";
  }
  return status;
}

std::optional<std::string> parse_cli_version(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip white space, then take the word up to the next white space.
    std::size_t start = pos;
    while (pos < text.size()) {
      std::size_t next = pos;
      if (!utf8::is_white_space(utf8::next_code_point(text, next))) break;
      pos = next;
    }
    start = pos;
    std::size_t end = pos;
    while (end < text.size()) {
      std::size_t next = end;
      if (utf8::is_white_space(utf8::next_code_point(text, next))) break;
      end = next;
    }
    pos = end;
    std::string_view word = trim_version_token(text.substr(start, end - start));
    bool has_digit = word.find_first_of("0123456789") != std::string_view::npos;
    bool has_dot = word.find('.') != std::string_view::npos;
    if (has_digit && has_dot && word.size() <= kMaxCliVersionBytes) return std::string(word);
  }
  return std::nullopt;
}

namespace {

async::Task<ExternalAgentRuntimeStatus> probe_found_cli(ExternalAgentRuntime runtime,
                                                        AgentCliCommand found,
                                                        fs::path workspace_root) {
  const AgentCliCommand* cli = &found;
  const std::string& name = cli->executable_name;

  // Removed with everything in it when the probe ends, whatever the outcome; held in use until
  // then, so that the sweep of another instance that starts meanwhile leaves it alone.
  process::UniqueFd diagnostic_hold;
  std::optional<FolderRemoval> diagnostic_folder;
  std::optional<fs::path> codex_home;
  if (runtime == ExternalAgentRuntime::Codex) {
    auto folder = make_held_temporary_folder(workspace_root, kDiagnosticHomePrefix);
    if (!folder)
      co_return error_status(
          runtime, name, "Failed to create an isolated Codex diagnostic home: " + folder.error());
    diagnostic_hold = std::move(folder->hold);
    diagnostic_folder.emplace(std::move(folder->path));
    auto home = prepare_isolated_codex_home(diagnostic_folder->path());
    if (!home) co_return error_status(runtime, name, home.error().message);
    codex_home = std::move(*home);
  }

  // Braced lists stay out of this coroutine: GCC 12 does not compile them in a coroutine body.
  process::ChildCommand version_command = step_command(runtime, *cli, Step::Version, codex_home);
  auto version_run = co_await run_diagnostic_command(std::move(version_command));
  if (!version_run) co_return error_status(runtime, name, redact_agent_text(version_run.error()));
  if (!version_run->success) {
    const std::string& shown = utf8::trim_white_space(version_run->stderr_text).empty()
                                   ? version_run->stdout_text
                                   : version_run->stderr_text;
    co_return error_status(runtime, name, redact_agent_text(shown));
  }
  std::optional<std::string> version = parse_cli_version(version_run->stdout_text);
  if (!version) version = parse_cli_version(version_run->stderr_text);

  process::ChildCommand help_command = step_command(runtime, *cli, Step::Help, codex_home);
  auto help_run = co_await run_diagnostic_command(std::move(help_command));
  // No verdict either way: the probe could not complete, as when the version command fails.
  if (auto unfinished = unfinished_help(runtime, help_run))
    co_return error_status(runtime, name, *unfinished);
  std::vector<std::string_view> unlisted;
  if (help_run && help_run->success)
    unlisted = unlisted_protocol_options(runtime, combined_text(*help_run));
  bool compatible = help_run && help_run->success && unlisted.empty();

  bool authenticated = false;
  if (runtime == ExternalAgentRuntime::Claude) {
    process::ChildCommand auth_command = step_command(runtime, *cli, Step::SignIn, std::nullopt);
    auto auth_run = co_await run_diagnostic_command(std::move(auth_command));
    authenticated = auth_run && reports_logged_in_json(*auth_run);
  } else {
    if (!codex_home)
      co_return error_status(runtime, name, "Isolated Codex diagnostic home is unavailable.");
    auto user_home = resolve_user_codex_home();
    std::optional<std::expected<void, ExternalAgentError>> copied;
    if (user_home) copied = copy_codex_auth(*user_home, *codex_home);
    // Without a credential the user has not signed in; one that could not be copied (a full
    // disk, a link in its place) is reported as what failed, not as a missing sign-in.
    if (copied && !*copied && !is_missing_codex_credential(copied->error()))
      co_return error_status(runtime, name, copied->error().message);
    if (copied && *copied) {
      process::ChildCommand login_command = step_command(runtime, *cli, Step::SignIn, codex_home);
      auto login_run = co_await run_diagnostic_command(std::move(login_command));
      authenticated = login_run && reports_codex_sign_in(*login_run);
    }
  }
  auto status = probed_status(runtime, name, std::move(version), compatible, authenticated);
  if (runtime == ExternalAgentRuntime::Codex && !unlisted.empty())
    status.message = codex_incompatible_message(unlisted);
  co_return status;
}

}  // namespace

async::Task<RuntimeProbe> probe_agent_runtime(ExternalAgentRuntime runtime,
                                              fs::path workspace_root) {
  RuntimeProbe probe;
  probe.cli = locate_agent_cli(runtime);
  if (!probe.cli) {
    probe.status = not_installed_status(runtime);
    co_return probe;
  }
  probe.status = co_await probe_found_cli(runtime, *probe.cli, std::move(workspace_root));
  co_return probe;
}

async::Task<std::pair<ExternalAgentRuntimeStatus, ExternalAgentRuntimeStatus>> join_runtime_probes(
    fs::path workspace_root) {
  using namespace asio::experimental::awaitable_operators;
  auto [codex, claude] =
      co_await (probe_agent_runtime(ExternalAgentRuntime::Codex, workspace_root) &&
                probe_agent_runtime(ExternalAgentRuntime::Claude, workspace_root));
  co_return std::pair(std::move(codex.status), std::move(claude.status));
}

CommandResult diagnose_external_agent_runtimes(ExternalAgentState& state) {
  auto workspace_root = state.workspace_root.with([](fs::path& path) { return path; });
  if (!workspace_root) return fail("external Agent workspace root lock is poisoned");
  asio::io_context io;
  std::optional<std::pair<ExternalAgentRuntimeStatus, ExternalAgentRuntimeStatus>> statuses;
  std::exception_ptr failure;
  asio::co_spawn(io, join_runtime_probes(*workspace_root),
                 [&](std::exception_ptr e,
                     std::pair<ExternalAgentRuntimeStatus, ExternalAgentRuntimeStatus> done) {
                   failure = e;
                   if (!e) statuses = std::move(done);
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  Json out = Json::array();
  out.push_back(to_json(statuses->first));
  out.push_back(to_json(statuses->second));
  return out;
}

}  // namespace velmora::agent
