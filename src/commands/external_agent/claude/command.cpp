#include "commands/external_agent/claude/command.hpp"

#include <algorithm>
#include <exception>

#include "commands/external_agent/broker/mcp_bridge.hpp"
#include "commands/external_agent/protocol/manifest.hpp"
#include "commands/external_agent/protocol/system_prompt.hpp"
#include "util/json.hpp"

namespace velmora::agent {
namespace {

// Every built-in tool of Claude Code stays off; Read is allowed only for a turn's image folder.
constexpr std::string_view kDisallowedTools =
    "Bash,Read,Edit,Write,WebFetch,WebSearch,NotebookEdit,Task,TaskOutput,Glob,Grep,LS";
constexpr std::string_view kDisallowedToolsWithoutRead =
    "Bash,Edit,Write,WebFetch,WebSearch,NotebookEdit,Task,TaskOutput,Glob,Grep,LS";

// {"mcpServers":{"velmora":{"args":["--external-agent-mcp"],"command":<exe>}}}, compact, members
// in ascending order. The bridge finds the broker through the environment it inherits, so there
// is no "env" member. Characters of the path that are not UTF-8 are replaced.
std::expected<std::string, std::string> mcp_config_text(const std::filesystem::path& executable) {
  Json server = Json::object();
  server["args"] = Json::array({std::string(kExternalAgentMcpFlag)});
  server["command"] = executable.string();
  Json servers = Json::object();
  servers["velmora"] = std::move(server);
  Json root = Json::object();
  root["mcpServers"] = std::move(servers);
  try {
    return dump_json(root);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::string claude_allowed_canvas_tools(const std::vector<std::string>& names) {
  std::vector<std::string> listed;
  std::string out;
  for (const auto& name : names) {
    std::string tool = claude_canvas_tool_name(name);
    if (std::find(listed.begin(), listed.end(), tool) != listed.end()) continue;
    if (!out.empty()) out += ',';
    out += tool;
    listed.push_back(std::move(tool));
  }
  return out;
}

std::expected<process::ChildCommand, ExternalAgentError> build_claude_command(
    const AgentCliCommand& cli, const ClaudeTurnLaunch& launch) {
  auto config = mcp_config_text(launch.mcp_executable);
  if (!config)
    return std::unexpected(
        agent_error(AgentErrorCode::ProcessError, "MCP config failed: " + config.error()));

  process::ChildCommand command;
  command.program = cli.program;
  command.args = cli.args;
  auto add = [&](std::initializer_list<std::string_view> args) {
    for (auto arg : args) command.args.emplace_back(arg);
  };
  add({"--print", "--input-format", "stream-json", "--output-format", "stream-json",
       "--include-partial-messages", "--verbose", "--disable-slash-commands", "--setting-sources",
       "", "--strict-mcp-config", "--mcp-config", *config, "--tools", ""});
  add({"--disallowedTools",
       launch.attachment_dir ? kDisallowedToolsWithoutRead : kDisallowedTools});
  if (auto tools = claude_allowed_canvas_tools(launch.tool_names); !tools.empty())
    add({"--allowedTools", tools});
  // The child runs in the workspace and the turn folder lies inside it, so the rule names the
  // folder relative to it. (Claude Code reads a rule that starts with one "/" as relative to its
  // settings, not as an absolute path.)
  if (launch.attachment_dir) add({"--allowedTools", "Read(" + *launch.attachment_dir + "/**)"});
  add({"--permission-mode", "dontAsk", "--system-prompt", kCanvasSystemPrompt});
  add({launch.resume ? "--resume" : "--session-id", launch.provider_session_id});
  if (launch.model) add({"--model", *launch.model});

  command.working_dir = launch.workspace;
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  apply_agent_environment(command, launch.broker);
  return command;
}

std::string claude_input_line(std::string_view provider_session_id, std::string_view prompt,
                              const std::vector<StagedAttachment>& attachments) {
  auto text_item = [](std::string text) {
    Json item = Json::object();
    item["text"] = std::move(text);
    item["type"] = "text";
    return item;
  };
  Json content = Json::array({text_item(std::string(prompt))});
  if (!attachments.empty()) {
    std::string listing = "Explicit image attachments for this turn:\n";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      const auto& a = attachments[i];
      if (i > 0) listing += '\n';
      listing += "- " + a.title + " (" + a.mime_type + ") at " + a.relative_path;
    }
    listing += "\nUse Read only for these relative paths. Do not inspect any other file.";
    content.push_back(text_item(std::move(listing)));
  }
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = "user";
  Json line = Json::object();
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = std::string(provider_session_id);
  line["type"] = "user";
  return dump_json(line) + "\n";
}

}  // namespace velmora::agent
