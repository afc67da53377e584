#include "shell/gtk/display_loss.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "shell/core/shell_core.hpp"

// Last: the X headers define macros (None, Status, Bool) that the headers above must not see.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace velmora {
namespace {

constexpr std::string_view kDisplayLog = "velmora_lib::shell::gtk";

// The core whose display this process shows, while the loop runs.
ShellCore* g_display_core = nullptr;

// Called by Xlib when the connection to the X server breaks. Returning would end the process at
// once; nothing of the toolkit may be used any more.
int on_display_lost(Display*) {
  log::warn(kDisplayLog, "the connection to the display was lost; the application closes");
  int code = g_display_core != nullptr ? g_display_core->end_without_loop(0) : 0;
  log::shutdown_logging();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

DisplayLossEnd::DisplayLossEnd(ShellCore& core) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  g_display_core = &core;
  toolkit_handler_ = reinterpret_cast<void*>(XSetIOErrorHandler(&on_display_lost));
}

void DisplayLossEnd::end() {
  if (g_display_core == nullptr) return;
  XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(toolkit_handler_));
  g_display_core = nullptr;
}

}  // namespace velmora
