// The executable: the desktop application, or the MCP bridge when an agent starts it with
// --external-agent-mcp.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "commands/external_agent/broker/mcp_bridge.hpp"
#include "platform/end_signals.hpp"
#include "platform/process/process_guard.hpp"
#include "shell/headless/backend.hpp"

#ifdef VELMORA_HAVE_GTK
#include "shell/gtk/backend.hpp"
#endif

namespace {

// The application's end signals wait for its event loop to take them (platform/end_signals.hpp):
// one that comes while it starts ends it cleanly once the loop runs. They are held before the
// libraries are initialised, which may start threads already (the web engine's heap does), so
// that those threads inherit the block too. The bridge keeps their default end, and so does a
// process guard (which never reaches main); main holds them again for an application started
// with the guard's flag by hand.
void hold_end_signals_from_the_start(int argc, char** argv, char**) {
  const std::string_view first = argc >= 2 && argv[1] != nullptr ? argv[1] : "";
  if (first == velmora::kExternalAgentMcpFlag || first == velmora::process::kProcessGuardFlag)
    return;
  velmora::hold_end_signals();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_at_start)(int, char**, char**) =
    &hold_end_signals_from_the_start;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  if (!velmora::is_external_agent_mcp_invocation(args)) velmora::hold_end_signals();
  velmora::register_headless_backend();
#ifdef VELMORA_HAVE_GTK
  velmora::register_gtk_backend();
#endif
  int code = velmora::dispatch_process_mode(args);
  // Worker threads may still wait on outside peers; the process ends here without unwinding them.
  std::fflush(nullptr);
  std::_Exit(code);
}
