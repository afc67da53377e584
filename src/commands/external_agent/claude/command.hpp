#pragma once
// The Claude Code command line of one turn, confined to the canvas tools, and the turn's one
// stream-json input line.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/session/staged_attachments.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::agent {

struct ClaudeTurnLaunch {
  std::filesystem::path mcp_executable;
  std::filesystem::path workspace;
  const AgentBrokerEnv* broker = nullptr;
  std::string provider_session_id;
  std::vector<std::string> tool_names;
  std::optional<std::string> model;
  std::optional<std::string> attachment_dir;  // the turn folder's name inside the workspace
  bool resume = false;
};

// The names under which Claude Code lists the tools (claude_canvas_tool_name), each once, joined
// with ",", in the order of the first tool that gives each.
std::string claude_allowed_canvas_tools(const std::vector<std::string>& names);

// process_error "MCP config failed: <error>" when the MCP configuration cannot be written.
std::expected<process::ChildCommand, ExternalAgentError> build_claude_command(
    const AgentCliCommand& cli, const ClaudeTurnLaunch& launch);

// The compact JSON input line of a turn, ending with one "\n".
std::string claude_input_line(std::string_view provider_session_id, std::string_view prompt,
                              const std::vector<StagedAttachment>& attachments);

}  // namespace velmora::agent
