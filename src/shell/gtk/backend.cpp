// The WebKitGTK window backend: GTK on the main thread, the default GLib main loop, and the
// shell core with GtkPlatform.
#include "shell/gtk/backend.hpp"

#include <gtk/gtk.h>

#include "base/app_config.hpp"
#include "base/managed_state.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "shell/core/builder.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/gtk/display_loss.hpp"
#include "shell/gtk/gtk_clipboard.hpp"
#include "shell/gtk/gtk_platform.hpp"

namespace velmora {
namespace {

void set_default_icon(const WindowIcon& icon) {
  if (icon.rgba == nullptr || icon.width == 0 || icon.height == 0) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

class GtkBackend : public ShellBackend {
 public:
  std::expected<int, std::string> run(ShellSetup setup) override {
    if (!gtk_init_check(nullptr, nullptr))
      return std::unexpected(std::string("cannot open a display for the window"));
    set_default_icon(setup.context->default_window_icon);
    // The image commands reach the window's clipboard while the window runs.
    std::shared_ptr<clipboard::ClipboardSlot> clipboards =
        setup.state ? setup.state->find<clipboard::ClipboardSlot>() : nullptr;
    auto loop = std::make_shared<EventLoop>();
    auto platform = std::make_shared<GtkPlatform>();
    auto core = ShellCore::create(std::move(setup), *platform, *loop, AppPaths::resolve());
    core->hold(loop);
    core->hold(platform);
    platform->attach(*core);
    ShellCore* core_ref = core.get();
    loop->on_termination_signals([core_ref] { core_ref->exit(0); });
    DisplayLossEnd display_loss(*core_ref);
    if (clipboards) clipboards->install_window(std::make_shared<GtkWindowClipboard>(loop));
    auto code = core->run();
    // The end has run with the loop: a display lost while the toolkit is let go below is the
    // toolkit's own matter.
    display_loss.end();
    if (clipboards) clipboards->install_window(nullptr);
    // The windows and the web context end here, on the main thread; the core may end later on
    // another.
    core->release_windows();
    platform->release_toolkit();
    return code;
  }
};

}  // namespace

void register_gtk_backend() {
  set_window_backend_factory([] { return std::make_unique<GtkBackend>(); });
}

}  // namespace velmora
