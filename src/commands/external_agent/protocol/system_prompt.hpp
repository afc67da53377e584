#pragma once
// The one instruction text both managed agents receive: Codex as its base and developer
// instructions, Claude Code after "--system-prompt".
#include <string_view>

namespace velmora::agent {

inline constexpr std::string_view kCanvasSystemPrompt =
    "You are the Velmora assistant. Use only the velmora MCP tools explicitly provided by this "
    "application. Never invoke shell, filesystem, network, browser, code-editing, plugin, hook, "
    "skill, subagent, or credential-reading capabilities. Canvas writes remain subject to "
    "application approval; a denial is authoritative.";

// What a managed session reports as its permissions.
inline constexpr std::string_view kManagedPermissionSummary =
    "Canvas MCP only; shell, arbitrary files, browser, plugins, hooks, and non-provider network "
    "tools disabled.";

}  // namespace velmora::agent
