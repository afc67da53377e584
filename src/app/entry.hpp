#pragma once
// Process entry and start-up.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/limits.hpp"

namespace velmora {

struct ShellContext;

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBridgeFailed = 1;
inline constexpr int kExitFatal = 101;

using ContextBuilder = std::function<std::shared_ptr<const ShellContext>()>;

// The process entry: the MCP bridge when the first argument is exactly "--external-agent-mcp",
// else the application. Returns the exit code.
int dispatch_process_mode(std::span<const std::string_view> args);

// Application start-up and event loop; returns the exit code of the process.
int run();
// The same with the configuration built by `builder` (tests inject a failing one).
int run(ContextBuilder builder);

// Runs `builder` on a thread of its own with exactly 8 MiB of stack and waits for it. An error
// names the failure: the thread could not be created, or the builder failed.
std::expected<std::shared_ptr<const ShellContext>, std::string> build_context_on_config_thread(
    const ContextBuilder& builder);

}  // namespace velmora
