#include "commands/external_agent/codex/arguments.hpp"

#include <array>
#include <optional>
#include <string>

#include "commands/external_agent/broker/mcp_bridge.hpp"
#include "commands/external_agent/protocol/toml.hpp"
#include "util/json_pointer.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

// Everything the app-server could do besides calling the velmora MCP tools, switched off.
constexpr std::array<std::string_view, 22> kCodexOverrides = {
    "shell_environment_policy.inherit=none",
    "features.shell_tool=false",
    "features.unified_exec=false",
    "web_search=\"disabled\"",
    "features.standalone_web_search=false",
    "features.browser_use=false",
    "features.browser_use_external=false",
    "features.browser_use_full_cdp_access=false",
    "features.computer_use=false",
    "features.hooks=false",
    "features.multi_agent=false",
    "features.apps=false",
    "features.auth_elicitation=false",
    "features.goals=false",
    "features.image_generation=false",
    "features.in_app_browser=false",
    "features.plugins=false",
    "features.remote_plugin=false",
    "features.skill_mcp_dependency_install=false",
    "features.workspace_dependencies=false",
    "features.view_image=false",
    "features.sleep_tool=false",
};

// What a model entry of the app-server's catalog may switch on by itself: the code-mode tool set
// (which reaches every other tool through scripts), the sub-agent tools, the extra tools of the
// model's family, the file patch tool and the deferred tool search.
constexpr std::array<std::string_view, 3> kModelToolEntries = {"tool_mode", "multi_agent_version",
                                                               "apply_patch_tool_type"};

// Notifications of activity that a Canvas session never allows.
constexpr std::array<std::string_view, 5> kDisabledMethodPrefixes = {
    "item/commandExecution/", "item/fileChange/", "hook/", "process/", "command/exec/"};
constexpr std::array<std::string_view, 2> kDisabledMethods = {"fs/changed", "skills/changed"};

std::string path_text(const fs::path& path) {
  return utf8::decode_lossy(path.native());
}

// The MCP server entry: this executable in its bridge mode, handed the broker variables by name.
// Its tools are approved here, by the application's broker, which asks the user: the app-server's
// own approval would refuse every call under the thread's "never" policy before the user is
// asked. An older Codex that does not know the setting gets the entry without it.
std::string mcp_server_override(const fs::path& own_executable, bool tool_approval_mode) {
  std::string out = "mcp_servers={velmora={command=" + toml_quote(path_text(own_executable));
  out += ",args=[\"" + std::string(kExternalAgentMcpFlag) + "\"]";
  out += ",env_vars=[\"" + std::string(kBrokerAddressVar) + "\",\"" + std::string(kBrokerTokenVar) +
         "\",\"" + std::string(kBrokerSessionVar) + "\"]";
  out += ",required=true,startup_timeout_sec=10,tool_timeout_sec=3600";
  if (tool_approval_mode) out += ",default_tools_approval_mode=\"approve\"";
  out += "}}";
  return out;
}

// The JSON reader keeps a repeated member twice (the later value in both), and the app-server
// may read either entry of the written catalog: a member taken back loses every entry, a member
// set keeps only its first.
void keep_first_entry(Json& object, std::string_view name, bool keep) {
  auto& members = object.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    if (it->first != name || keep) {
      keep = keep && it->first != name;
      ++it;
    } else {
      it = members.erase(it);
    }
  }
}

}  // namespace

std::optional<Json> canvas_model_catalog(Json catalog) {
  auto models = catalog.is_object() ? catalog.find("models") : catalog.end();
  if (!catalog.is_object() || models == catalog.end() || !models->is_array() || models->empty())
    return std::nullopt;
  for (auto& model : *models) {
    if (!model.is_object()) return std::nullopt;
    for (auto entry : kModelToolEntries) keep_first_entry(model, entry, false);
    keep_first_entry(model, "experimental_supported_tools", true);
    keep_first_entry(model, "supports_search_tool", true);
    model["experimental_supported_tools"] = Json::array();
    model["supports_search_tool"] = false;
  }
  return catalog;
}

process::ChildCommand codex_model_catalog_command(const AgentCliCommand& cli,
                                                  const fs::path& isolated_home) {
  process::ChildCommand command;
  command.program = cli.program;
  command.args = cli.args;
  command.args.emplace_back("debug");
  command.args.emplace_back("models");
  apply_agent_environment(command, nullptr);
  command.set_env("CODEX_HOME", isolated_home.string());
  return command;
}

process::ChildCommand codex_app_server_args(const AgentCliCommand& cli,
                                            const fs::path& own_executable,
                                            const fs::path& workspace,
                                            const fs::path& isolated_home,
                                            const AgentBrokerEnv& broker,
                                            const std::optional<fs::path>& model_catalog,
                                            bool tool_approval_mode) {
  process::ChildCommand command;
  command.program = cli.program;
  command.args = cli.args;
  command.args.emplace_back("app-server");
  for (const auto& option : kCodexAppServerOptions) command.args.emplace_back(option.argument);
  command.args.push_back(mcp_server_override(own_executable, tool_approval_mode));
  for (auto setting : kCodexOverrides) {
    command.args.emplace_back("-c");
    command.args.emplace_back(setting);
  }
  if (model_catalog) {
    command.args.emplace_back("-c");
    command.args.push_back("model_catalog_json=" + toml_quote(path_text(*model_catalog)));
  }
  command.working_dir = workspace;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  apply_agent_environment(command, &broker);
  command.set_env("CODEX_HOME", isolated_home.string());
  return command;
}

std::expected<void, ExternalAgentError> check_disabled_codex_item(std::string_view method,
                                                                  const Json& params) {
  bool disabled = false;
  for (auto prefix : kDisabledMethodPrefixes) disabled = disabled || method.starts_with(prefix);
  for (auto name : kDisabledMethods) disabled = disabled || method == name;
  if (!disabled && (method == "item/started" || method == "item/completed")) {
    const std::string* type = find_json_string(params, "/item/type");
    disabled = type && (*type == "commandExecution" || *type == "fileChange");
  }
  if (!disabled) return {};
  return std::unexpected(agent_error(
      AgentErrorCode::PermissionDenied,
      "Codex attempted disabled command, file, hook, process, skill, or filesystem activity "
      "through notification '" +
          std::string(method) + "'."));
}

void append_local_image_items(const std::vector<StagedAttachment>& staged, Json& input) {
  for (const auto& attachment : staged) {
    Json item = Json::object();
    item["detail"] = "auto";
    item["path"] = path_text(attachment.path);
    item["type"] = "localImage";
    input.push_back(std::move(item));
  }
}

}  // namespace velmora::agent
