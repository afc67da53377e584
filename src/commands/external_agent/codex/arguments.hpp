#pragma once
// What the Codex app-server is started with and what it may not do: the command line that makes
// this executable's MCP bridge its only MCP server and switches its other features off, the check
// that refuses notifications of disabled activity, and the image items of a turn's input.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/session/staged_attachments.hpp"
#include "platform/process/process_tree.hpp"
#include "util/json.hpp"

namespace velmora::agent {

// The options the app-server is started with, in the order of its command line (the MCP server
// entry follows the last, "-c"), each with how its help text (`app-server --help`) lists it: a
// Codex whose help lacks one would refuse the command line, so the probe checks them all.
struct CodexAppServerOption {
  std::string_view argument;
  std::string_view listed_as;
};
inline constexpr CodexAppServerOption kCodexAppServerOptions[] = {
    {"--listen", "--listen"},
    {"stdio://", "stdio://"},
    {"--strict-config", "--strict-config"},
    {"-c", "-c, --config"},
};
// The oldest Codex release whose app-server takes every one of them (--strict-config came last).
inline constexpr std::string_view kOldestCompatibleCodexVersion = "0.131.0";

// The located Codex tool with "app-server --listen stdio:// --strict-config", the velmora MCP
// server entry (whose tools the app-server leaves to the application to approve, unless
// `tool_approval_mode` is false), the "-c" overrides and, when given, the model catalog to use
// instead of the app-server's own; working folder the workspace, all three streams piped, the
// agent environment with the broker variables and CODEX_HOME = the isolated home.
process::ChildCommand codex_app_server_args(
    const AgentCliCommand& cli, const std::filesystem::path& own_executable,
    const std::filesystem::path& workspace, const std::filesystem::path& isolated_home,
    const AgentBrokerEnv& broker, const std::optional<std::filesystem::path>& model_catalog = {},
    bool tool_approval_mode = true);

// "debug models" of the located Codex tool in the isolated home: prints the model catalog the
// app-server would use, as JSON.
process::ChildCommand codex_model_catalog_command(const AgentCliCommand& cli,
                                                  const std::filesystem::path& isolated_home);

// That catalog with every model's own tool choices taken back, so that a session's tools are
// the canvas tools whatever model runs it; nothing when it is not a catalog of model objects.
std::optional<Json> canvas_model_catalog(Json catalog);

// permission_denied "Codex attempted disabled command, file, hook, process, skill, or filesystem
// activity through notification '<method>'." for a notification of disabled activity.
std::expected<void, ExternalAgentError> check_disabled_codex_item(std::string_view method,
                                                                  const Json& params);

// Appends {"detail":"auto","path":<path>,"type":"localImage"} per staged image, in order.
void append_local_image_items(const std::vector<StagedAttachment>& staged, Json& input);

}  // namespace velmora::agent
