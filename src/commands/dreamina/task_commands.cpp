#include "commands/dreamina/task_commands.hpp"

#include <algorithm>
#include <charconv>

#include "commands/dreamina/cli_locate.hpp"
#include "commands/dreamina/cli_output.hpp"
#include "commands/dreamina/cli_runner.hpp"
#include "commands/dreamina/cli_runs.hpp"
#include "util/path_limit.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

Json plain(const std::vector<std::string>& args, AppHandle& app) {
  return run_dreamina_command(args, DreaminaCheckMode::Plain, runs_of(app)).to_json();
}

// A member that exists under the first of the keys (exact case), or nothing.
const Json* first_member(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::int64_t> decimal_i64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next_code_point(line, pos);
    if (utf8::is_white_space(c)) continue;
    std::size_t end = pos;
    while (end < line.size()) {
      std::size_t next = end;
      if (utf8::is_white_space(utf8::next_code_point(line, next))) break;
      end = next;
    }
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

Json session_json(const DreaminaSession& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["isDefault"] = s.id == 0;
  return out;
}

Json session_list(bool ok, const std::vector<DreaminaSession>& sessions,
                  std::optional<std::string> error) {
  Json out = Json::object();
  out["ok"] = ok;
  out["sessions"] = Json::array();
  for (const auto& s : sessions) out["sessions"].push_back(session_json(s));
  out["error"] = record::optional_json(error);
  return out;
}

}  // namespace

void collect_dreamina_sessions(const Json& value, std::vector<DreaminaSession>& sessions) {
  if (value.is_array()) {
    for (const auto& element : value) collect_dreamina_sessions(element, sessions);
    return;
  }
  if (!value.is_object()) return;
  std::optional<std::int64_t> id;
  if (const Json* member = first_member(value, {"session_id", "sessionId", "id"}))
    id = json_value_to_int(*member);
  if (id) {
    std::optional<std::string> name;
    if (const Json* member = first_member(value, {"session_name", "sessionName", "name", "title"}))
      name = json_value_to_text(*member);
    if (!name) name = *id == 0 ? std::string("Default") : "Session " + std::to_string(*id);
    sessions.push_back({*id, std::move(*name)});
    return;
  }
  std::vector<std::pair<std::string_view, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &*it);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, member] : members) collect_dreamina_sessions(*member, sessions);
}

std::vector<DreaminaSession> parse_dreamina_session_list(std::string_view text) {
  std::vector<DreaminaSession> sessions;
  for (const auto& value : extract_cli_json_values(text))
    collect_dreamina_sessions(value, sessions);
  for (auto line : cli_lines(text)) {
    auto f = fields_of(line);
    if (f.size() <= 4) continue;
    auto id = decimal_i64(f[0]);
    auto flag = f[f.size() - 3];
    auto date = f[f.size() - 2];
    if (!id || (flag != "Yes" && flag != "No") || std::count(date.begin(), date.end(), '-') != 2 ||
        f.back().find(':') == std::string_view::npos)
      continue;
    std::string name;
    for (std::size_t i = 1; i + 3 < f.size(); ++i) {
      if (!name.empty()) name += ' ';
      name += f[i];
    }
    sessions.push_back({*id, std::move(name)});
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  sessions.erase(std::unique(sessions.begin(), sessions.end(),
                             [](const auto& a, const auto& b) { return a.id == b.id; }),
                 sessions.end());
  if (std::none_of(sessions.begin(), sessions.end(), [](const auto& s) { return s.id == 0; }))
    sessions.insert(sessions.begin(), {0, "Default"});
  return sessions;
}

CommandResult dreamina_query_result(std::string submit_id, std::optional<std::string> download_dir,
                                    AppHandle& app) {
  std::vector<std::string> args{"query_result", "--submit_id=" + submit_id};
  if (download_dir) {
    if (auto refused = path_text_refusal(*download_dir))
      return failed_before_run(std::string(kInvalidDownloadDir) + *refused).to_json();
    args.push_back("--download_dir=" + *download_dir);
  }
  return run_dreamina_command(args, DreaminaCheckMode::Query, runs_of(app)).to_json();
}

CommandResult dreamina_list_task(std::optional<std::string> submit_id, AppHandle& app) {
  std::vector<std::string> args{"list_task"};
  if (submit_id) {
    auto trimmed = utf8::trim_white_space(*submit_id);
    if (!trimmed.empty()) args.push_back("--submit_id=" + std::string(trimmed));
  }
  return plain(args, app);
}

CommandResult dreamina_session_list(std::optional<std::uint32_t> limit, AppHandle& app) {
  auto n =
      std::clamp(limit.value_or(kSessionListDefault), kMinSessionListLimit, kMaxSessionListLimit);
  const std::vector<DreaminaSession> only_default{{0, "Default"}};
  auto tool = locate_dreamina_cli();
  if (!tool) return session_list(false, only_default, std::string(kCliNotFound));
  auto output = run_dreamina_cli(*tool, {"session", "list", "-n", std::to_string(n)}, runs_of(app));
  if (!output) return session_list(false, only_default, std::move(output.error()));
  if (!output->success()) {
    const auto& text = utf8::trim_white_space(output->stderr_text).empty() ? output->stdout_text
                                                                           : output->stderr_text;
    return session_list(false, only_default, cut_cli_text(text));
  }
  return session_list(true, parse_dreamina_session_list(output->stdout_text), std::nullopt);
}

CommandResult dreamina_session_create(std::optional<std::string> name, AppHandle& app) {
  std::vector<std::string> args{"session", "create"};
  if (name) {
    auto trimmed = utf8::trim_white_space(*name);
    if (!trimmed.empty()) args.emplace_back(trimmed);
  }
  return plain(args, app);
}

CommandResult dreamina_session_rename(std::int64_t session_id, std::string name, AppHandle& app) {
  if (session_id < 1) return failed_before_run(std::string(kRenameDefaultSession)).to_json();
  auto trimmed = utf8::trim_white_space(name);
  if (trimmed.empty()) return failed_before_run(std::string(kEmptySessionName)).to_json();
  return plain({"session", "rename", std::to_string(session_id), std::string(trimmed)}, app);
}

CommandResult dreamina_session_delete(std::int64_t session_id, AppHandle& app) {
  if (session_id < 1) return failed_before_run(std::string(kDeleteDefaultSession)).to_json();
  return plain({"session", "delete", std::to_string(session_id)}, app);
}

}  // namespace velmora::dreamina
