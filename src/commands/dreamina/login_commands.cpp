/*
 * Runs the dreamina command-line tool and turns its exit status and printed text into JSON answers
 * about installation, account and device sign-in. Each command locates the tool first, starts it
 * through run_dreamina_cli with the runs kept by the application, and reads what it printed with
 * the parse functions, which share first_json_value. A missing tool, a run without a result and a
 * failing exit all become fields of the answer, not a failed command. Signing in takes two calls:
 * the start hands out a device code, and the check must be given that code back.
 */
#include "commands/dreamina/login_commands.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "commands/dreamina/cli_locate.hpp"
#include "commands/dreamina/cli_output.hpp"
#include "commands/dreamina/cli_runner.hpp"
#include "commands/dreamina/cli_runs.hpp"
#include "commands/dreamina/command_result.hpp"
#include "util/ascii_case.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

// Absent both when no alias is found and when the value found has no text form, so callers cannot
// tell the two apart.
std::optional<std::string> text_at(const Json& value,
                                   std::initializer_list<std::string_view> aliases) {
  const Json* found = find_json_key(value, aliases);
  return found ? json_value_to_text(*found) : std::nullopt;
}

std::optional<std::int64_t> int_at(const Json& value,
                                   std::initializer_list<std::string_view> aliases) {
  const Json* found = find_json_key(value, aliases);
  return found ? json_value_to_int(*found) : std::nullopt;
}

// Later JSON values in the same output are ignored. Moving out of the front is fine because the
// list is a local that ends here.
std::optional<Json> first_json_value(std::string_view text) {
  auto values = extract_cli_json_values(text);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

// Filled step by step by check_dreamina_login. The JSON form writes its keys in each case, so a
// reader never has to ask whether a key exists, only whether it has a value.
struct LoginStatus {
  bool installed = false;
  bool logged_in = false;
  std::optional<std::int64_t> credits;
  std::optional<std::string> error;
  // Set only when the credit query failed for more than a plain missing login. It can be true
  // together with logged_in, when the local login was confirmed by another command.
  bool network_degraded = false;
  std::optional<std::string> resolved_path;
  std::optional<DreaminaVersionInfo> version_info;
  // One of "unknown", "logged_in" and "logged_out"; logged_in is true exactly when this is
  // "logged_in", so the two must be changed together.
  std::string login_state = "unknown";
  std::optional<std::string> vip_level, user_name, user_id;
  std::optional<std::string> account_error;
  // After a check, either this is true or session_error is set, not both.
  bool sessions_available = false;
  std::optional<std::string> session_error;

  Json to_json() const {
    Json out = Json::object();
    out["installed"] = installed;
    out["loggedIn"] = logged_in;
    out["credits"] = record::optional_json(credits);
    out["error"] = record::optional_json(error);
    out["networkDegraded"] = network_degraded;
    out["resolvedPath"] = record::optional_json(resolved_path);
    out["versionInfo"] = record::optional_json(version_info);
    out["loginState"] = login_state;
    out["vipLevel"] = record::optional_json(vip_level);
    out["userName"] = record::optional_json(user_name);
    out["userId"] = record::optional_json(user_id);
    out["accountError"] = record::optional_json(account_error);
    out["sessionsAvailable"] = sessions_available;
    out["sessionError"] = record::optional_json(session_error);
    return out;
  }
};

// The account message, in both of the members that carry it.
void set_account_error(LoginStatus& status, std::string message) {
  // The copy must come before the move, which may leave the message empty.
  status.error = message;
  status.account_error = std::move(message);
}

// A run that fails gives no version at all, while a successful run without JSON gives a version
// info whose fields are all absent. Neither stops the login check.
std::optional<DreaminaVersionInfo> read_dreamina_cli_version(const std::filesystem::path& tool,
                                                             DreaminaRuns& runs) {
  auto run = run_dreamina_cli(tool, {"--version"}, runs);
  if (!run || !run->success()) return std::nullopt;
  return parse_dreamina_version(run->stdout_text);
}

Json oauth_start_json(bool ok, const DreaminaOAuthStartFields& fields,
                      const std::optional<std::string>& error) {
  // A successful run that lacks even one of the three values counts as already authorized: an
  // address and a user code without a device code still give true. A failed run never does.
  bool already = ok && (!fields.verification_uri || !fields.user_code || !fields.device_code);
  Json out = Json::object();
  out["ok"] = ok;
  out["alreadyAuthorized"] = already;
  out["verificationUri"] = record::optional_json(fields.verification_uri);
  out["userCode"] = record::optional_json(fields.user_code);
  out["deviceCode"] = record::optional_json(fields.device_code);
  out["expiresIn"] = record::optional_json(fields.expires_in);
  out["interval"] = record::optional_json(fields.interval);
  out["error"] = record::optional_json(error);
  return out;
}

Json oauth_check_json(bool authorized, bool pending, const std::optional<std::string>& error) {
  Json out = Json::object();
  // Waiting for approval is a normal outcome, so it counts as ok. The callers pass authorized,
  // pending or neither, and an error text only with neither.
  out["ok"] = authorized || pending;
  out["authorized"] = authorized;
  out["pending"] = pending;
  out["error"] = record::optional_json(error);
  return out;
}

}  // namespace

Json DreaminaVersionInfo::to_json() const {
  Json out = Json::object();
  out["version"] = record::optional_json(version);
  out["commit"] = record::optional_json(commit);
  out["buildTime"] = record::optional_json(build_time);
  return out;
}

DreaminaVersionInfo parse_dreamina_version(std::string_view text) {
  DreaminaVersionInfo info;
  auto value = first_json_value(text);
  if (!value) return info;
  info.version = text_at(*value, {"version"});
  info.commit = text_at(*value, {"commit"});
  info.build_time = text_at(*value, {"build_time", "buildTime"});
  return info;
}

DreaminaAccountInfo parse_dreamina_credits(std::string_view text) {
  DreaminaAccountInfo info;
  auto value = first_json_value(text);
  if (!value) return info;
  info.credits = int_at(*value, {"total_credit", "totalCredit", "credits"});
  info.user_id = text_at(*value, {"user_id", "userId"});
  info.user_name = text_at(*value, {"user_name", "userName"});
  info.vip_level = text_at(*value, {"vip_level", "vipLevel"});
  return info;
}

// Each of the three texts falls back on its own, so sources can mix: if the JSON holds only
// device_code, the address and the user code are still looked for in the plain lines.
DreaminaOAuthStartFields parse_dreamina_oauth_start(std::string_view text) {
  DreaminaOAuthStartFields fields;
  auto value = first_json_value(text);
  auto json_text = [&](std::initializer_list<std::string_view> aliases) {
    return value ? text_at(*value, aliases) : std::nullopt;
  };
  fields.verification_uri = json_text({"verification_uri", "verificationUri"});
  if (!fields.verification_uri)
    fields.verification_uri = scan_cli_text_url(text, "verification_uri");
  fields.user_code = json_text({"user_code", "userCode"});
  if (!fields.user_code) fields.user_code = scan_cli_text_field(text, "user_code");
  fields.device_code = json_text({"device_code", "deviceCode"});
  if (!fields.device_code) fields.device_code = scan_cli_text_field(text, "device_code");
  if (value) {
    fields.expires_in = int_at(*value, {"expires_in", "expiresIn"});
    fields.interval = int_at(*value, {"interval"});
  }
  return fields;
}

std::string dreamina_cli_search_places() {
  return fmt::format(
      "未找到 dreamina CLI 二进制（已检查 PATH / ~/.dreamina / ~/.local/bin / ~/{}/bin / "
      "/opt/homebrew / /usr/local）",
      kPackageManagerHomeFolder);
}

std::string redact_text(std::string_view text, std::string_view secret) {
  // An empty secret would be found at the same position again and again without start moving on,
  // so the loop below would not end.
  if (secret.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  // The search goes on behind each match in the original text, so the inserted marks are not
  // scanned. With the secret "12", "a12b12" becomes "a[redacted]b[redacted]".
  for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, start)) {
    out.append(text.substr(start, at - start));
    out.append(kRedacted);
    start = at + secret.size();
  }
  out.append(text.substr(start));
  return out;
}

// Runs the tool three or four times, one after the other. Only user_credit, and list_task when
// that fails for an unclear reason, decide the login state; a failed version or session query is
// reported without changing it.
CommandResult check_dreamina_login(AppHandle& app) {
  LoginStatus status;
  auto tool = locate_dreamina_cli();
  if (!tool) {
    status.login_state = "logged_out";
    status.session_error = std::string(kCliNotInstalled);
    set_account_error(status, dreamina_cli_search_places());
    return status.to_json();
  }
  auto& runs = runs_of(app);
  status.installed = true;
  status.resolved_path = utf8::decode_lossy(tool->string());
  status.version_info = read_dreamina_cli_version(*tool, runs);

  // Only the outcome of the run counts here; the sessions it prints are not read.
  auto sessions = run_dreamina_cli(*tool, {"session", "list", "-n", "5"}, runs);
  if (!sessions)
    status.session_error = std::move(sessions.error());
  else if (sessions->success())
    status.sessions_available = true;
  else
    status.session_error = cli_failure_text(sessions->stdout_text, sessions->stderr_text);

  auto credit = run_dreamina_cli(*tool, {"user_credit"}, runs);
  // Without a result from the tool nothing is known about the login, so the state is "unknown" and
  // not "logged_out", and list_task is not tried.
  if (!credit) {
    set_account_error(status, std::move(credit.error()));
    status.login_state = "unknown";
  } else if (credit->success()) {
    // A successful exit is enough for "logged_in". If the output holds no JSON, the credits and
    // names are simply absent.
    auto account = parse_dreamina_credits(credit->stdout_text);
    status.credits = account.credits;
    status.user_id = std::move(account.user_id);
    status.user_name = std::move(account.user_name);
    status.vip_level = std::move(account.vip_level);
    status.login_state = "logged_in";
    status.logged_in = true;
  } else {
    auto failure = cli_failure_text(credit->stdout_text, credit->stderr_text);
    auto kind = classify_dreamina_cli_error(failure);
    // A text that points to both a missing login and the network is not taken as signed out; it
    // goes to the second check below.
    if (kind.login && !kind.network) {
      set_account_error(status, std::string(kLoginRequired));
      status.login_state = "logged_out";
    } else {
      // The credit service may be out of reach while the local login still works.
      auto tasks = run_dreamina_cli(*tool, {"list_task"}, runs);
      if (tasks && tasks->success()) {
        set_account_error(status, std::string(kCreditUnreachable));
        status.login_state = "logged_in";
        status.logged_in = true;
      } else {
        // Only a network failure gets the prefix; another failure is shown in the tool's own
        // words.
        set_account_error(status,
                          kind.network ? std::string(kNetworkUnreachable) + failure : failure);
        status.login_state = "unknown";
      }
      status.network_degraded = kind.network;
    }
  }
  return status.to_json();
}

CommandResult dreamina_oauth_start(AppHandle& app) {
  auto tool = locate_dreamina_cli();
  if (!tool) return oauth_start_json(false, {}, std::string(kCliNotFound));
  auto run = run_dreamina_cli(*tool, {"login", "--headless"}, runs_of(app));
  if (!run) return oauth_start_json(false, {}, std::move(run.error()));
  // Both streams are searched, since the codes may be on either. The line break keeps the last
  // line of one from running into the first line of the other.
  auto fields = parse_dreamina_oauth_start(run->stdout_text + "\n" + run->stderr_text);
  std::optional<std::string> error;
  // The fields are sent even after a failing exit, so codes printed before the failure still reach
  // the caller along with the error.
  if (!run->success()) error = cli_failure_text(run->stdout_text, run->stderr_text);
  return oauth_start_json(run->success(), fields, error);
}

CommandResult dreamina_oauth_check(std::string device_code,
                                   std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  // The trimmed code is used both for the tool's argument and for the redaction below, so the two
  // match.
  auto code = std::string(utf8::trim_white_space(device_code));
  if (code.empty()) return oauth_check_json(false, false, std::string(kBlankDeviceCode));
  auto tool = locate_dreamina_cli();
  if (!tool) return oauth_check_json(false, false, std::string(kCliNotFound));
  // No value means no polling time (0), and 300 becomes 120. The type is unsigned, so no lower
  // bound is needed.
  std::uint32_t poll = std::min(poll_seconds.value_or(0), kMaxOAuthPollSeconds);
  auto run = run_dreamina_cli(
      *tool, {"login", "checklogin", "--device_code=" + code, fmt::format("--poll={}", poll)},
      runs_of(app));
  if (!run) return oauth_check_json(false, false, std::move(run.error()));
  if (run->success()) return oauth_check_json(true, false, std::nullopt);
  // The code is cut with the text first, so an occurrence cut through stays partly visible.
  auto failure = redact_text(cli_failure_text(run->stdout_text, run->stderr_text), code);
  // The markers are in lower case, so the text is lowered before the search. Any one of them makes
  // the answer pending without an error, and the caller can check again with the same code.
  auto lower = ascii_lower(failure);
  for (std::string_view marker : {"authorization_pending", "pending", "not authorized", "timeout"})
    if (lower.find(marker) != std::string::npos) return oauth_check_json(false, true, std::nullopt);
  return oauth_check_json(false, false, failure);
}

}  // namespace velmora::dreamina
