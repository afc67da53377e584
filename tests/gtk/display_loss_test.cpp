// The loss of the display ends the application only while its loop runs: once the loop has ended,
// the end (its reports, its shutdown hooks) has run, so the toolkit's own handler of a broken
// display connection is back in place before the window's toolkit objects are let go.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "base/app_handle.hpp"
#include "shell/core/window_host.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/window/window_probe.hpp"

// Last: the X headers define macros that the headers above must not see.
#include <X11/Xlib.h>

namespace velmora {
namespace {

// The handler that Xlib calls when the display's connection breaks, left as it is.
XIOErrorHandler current_display_loss_handler() {
  XIOErrorHandler current = XSetIOErrorHandler(nullptr);
  XSetIOErrorHandler(current);
  return current;
}

struct Release {
  bool seen = false;
  XIOErrorHandler handler = nullptr;
};
Release release;

// The web context goes when the window's toolkit is let go, after the loop.
void on_web_context_released(gpointer, GObject*) {
  release.seen = true;
  release.handler = current_display_loss_handler();
}

TEST(DisplayLossUnderXvfb, TheToolkitsHandlerIsBackBeforeTheWindowIsLetGo) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const XIOErrorHandler toolkit = current_display_loss_handler();
  AppHandle* app = nullptr;
  XIOErrorHandler while_running = nullptr;
  test::WindowProbe probe;
  probe.script = "return 'loaded';";
  probe.on_setup = [&](AppHandle& handle) { app = &handle; };
  probe.on_result = [&](const std::string&) {
    while_running = current_display_loss_handler();
    auto window = std::dynamic_pointer_cast<GtkShellWindow>(
        dynamic_cast<WindowHost&>(*app).get_window("main"));
    ASSERT_TRUE(window);
    g_object_weak_ref(G_OBJECT(webkit_web_view_get_context(window->web_view())),
                      &on_web_context_released, nullptr);
  };
  auto result = test::run_window_probe(std::move(probe));
  ASSERT_TRUE(result) << result.error();
  // While the loop ran, a lost display was the application's to end.
  EXPECT_NE(while_running, toolkit);
  ASSERT_TRUE(release.seen) << "the web context was not let go with the window";
  EXPECT_EQ(release.handler, toolkit)
      << "the application's display-loss end was still in place after its loop had ended";
}

}  // namespace
}  // namespace velmora
