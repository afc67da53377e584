// The executable: the desktop application, or the MCP bridge when an agent starts it with
// --external-agent-mcp.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "shell/headless/backend.hpp"

#ifdef VELMORA_HAVE_GTK
#include "shell/gtk/backend.hpp"
#endif

int main(int argc, char** argv) {
  velmora::register_headless_backend();
#ifdef VELMORA_HAVE_GTK
  velmora::register_gtk_backend();
#endif
  std::vector<std::string_view> args(argv, argv + argc);
  int code = velmora::dispatch_process_mode(args);
  // Worker threads may still wait on outside peers; the process ends here without unwinding them.
  std::fflush(nullptr);
  std::_Exit(code);
}
